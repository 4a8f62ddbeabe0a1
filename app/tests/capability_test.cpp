// The command capability and the permission catalogue, judged as the shell judges every
// page call.
#include <gtest/gtest.h>

#include <set>

#include "app/capability.hpp"
#include "base/config.hpp"

namespace cap = tamo_app_lib::capability;
namespace acl = shell::acl;

namespace {

// Pins down which commands a page may call, by putting command ids, window labels and frame URLs
// through the access decision and comparing the outcome with a fixed list of thirty ids. The list
// is shared by the tests and checked from two sides: against the access list and its authority,
// and against the default sets of the permission manifests. The helpers build page URLs from the
// configured host and reduce a judgement to yes or no. Each test builds its own access data, so
// the tests can run in any order.
std::string app_url(std::string_view rest) { return "https://" + base::endpoints().app_host + std::string(rest); }

// Returns null after recording a failure, so callers must ASSERT_TRUE the pointer before using it.
// EXPECT is used because a fatal ASSERT returns without a value, which a function with a return
// type does not permit.
std::shared_ptr<acl::Authority> authority() {
  auto a = cap::authority();
  // The conditional keeps error() from being read on a result that holds a value.
  EXPECT_TRUE(a) << (a ? "" : a.error().message);
  return a ? *a : nullptr;
}

// Passes the same label for both label arguments of judge, so a case cannot vary them separately.
// The reason for a refusal is dropped here; ClosedCommandsAreRefusedEverywhere calls judge itself
// to see it.
bool admitted(const acl::Authority& a, std::string_view cmd, std::string_view window, std::string_view frame) {
  return acl::judge(a, cmd, window, window, acl::origin_of(frame)).has_value();
}

// The order matters: it is compared element by element with cap::open_commands(), and the last
// catalogue test skips the first two entries to be left with the program's own commands. The two
// event entries must therefore stay in front.
const std::vector<std::string> kAllOpen = {
    "event|listen",
    "event|unlisten",
    "tamo-app|info",
    "tamo-app|settings_get",
    "tamo-app|settings_set",
    "tamo-app|diktat_gate",
    "tamo-app|diktat_korrektur",
    "tamo-app|tamo_api_result",
    "tamo-auth|start",
    "tamo-auth|cancel",
    "tamo-keyboard|set_accessory_bar_visible",
    "tamo-push|status",
    "tamo-push|register",
    "tamo-push|open_settings",
    "tamo-push|set_badge",
    "tamo-recorder|prepare",
    "tamo-recorder|start",
    "tamo-recorder|pause",
    "tamo-recorder|resume",
    "tamo-recorder|mark",
    "tamo-recorder|continue",
    "tamo-recorder|stop",
    "tamo-recorder|set_token",
    "tamo-recorder|upload_now",
    "tamo-recorder|discard",
    "tamo-recorder|open_settings",
    "tamo-recorder|state",
    "tamo-recorder|list_inputs",
    "tamo-recorder|monitor_start",
    "tamo-recorder|monitor_stop",
};

}  // namespace

TEST(Capability, ExactlyTheThirtyOpenCommands) {
  // Catches a dropped comma between two entries: the compiler would join the neighbouring literals
  // into one string and leave 29.
  ASSERT_EQ(kAllOpen.size(), 30u);
  EXPECT_EQ(cap::open_commands(), kAllOpen);
  auto list = cap::access_list();
  ASSERT_TRUE(list);
  std::set<std::string> keys;
  for (const auto& [id, grants] : list->allowed_commands) keys.insert(id);
  // Compared as sets, because only membership counts for the access list; the order was checked
  // above.
  EXPECT_EQ(keys, std::set<std::string>(kAllOpen.begin(), kAllOpen.end()));
  // With no denials and no scopes, the grants checked in the next test are all that this list
  // holds.
  EXPECT_TRUE(list->denied_commands.empty());
  EXPECT_TRUE(list->command_scopes.empty());
  EXPECT_TRUE(list->global_scopes.empty());
  EXPECT_FALSE(list->app_command_check);
}

TEST(Capability, EveryCommandHasTheLocalAndTheRemoteGrantForMain) {
  auto list = cap::access_list();
  ASSERT_TRUE(list);
  std::size_t grants_total = 0;
  for (const auto& [id, grants] : list->allowed_commands) {
    // Fatal, because grants[0] and grants[1] are indexed below. The order is fixed too: the local
    // grant first, the remote one second.
    ASSERT_EQ(grants.size(), 2u) << id;
    grants_total += grants.size();
    EXPECT_TRUE(std::holds_alternative<acl::LocalContext>(grants[0].context)) << id;
    // Must be fatal: std::get on the next line throws if the variant holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<acl::RemoteContext>(grants[1].context)) << id;
    EXPECT_EQ(std::get<acl::RemoteContext>(grants[1].context).pattern.text, app_url("/*")) << id;
    for (const auto& g : grants) {
      ASSERT_EQ(g.windows.size(), 1u) << id;
      EXPECT_EQ(g.windows[0].text, "main") << id;
      EXPECT_TRUE(g.webviews.empty()) << id;
      EXPECT_FALSE(g.scope_id) << id;
    }
  }
  // 30 commands with two grants each make 60.
  EXPECT_EQ(grants_total, 60u);
  EXPECT_EQ(cap::remote_origin_pattern(), app_url("/*"));
}

// (frame URL, window) -> admitted, for every one of the 30 commands.
TEST(Capability, OpenCommandsByPageAndWindow) {
  auto a = authority();
  ASSERT_TRUE(a);
  const std::string host = base::endpoints().app_host;
  struct Case {
    std::string frame;
    std::string window;
    bool admitted;
  };
  // The refused rows are near misses that change one part at a time: the scheme, the port, the
  // host or the letter case of the label. "main2" and the host with a further domain appended
  // would get through a mere prefix comparison, and the blob URL only contains the right origin
  // inside it.
  const std::vector<Case> cases = {
      // The web application's origin, on every path, query and fragment.
      {app_url("/"), "main", true},
      {app_url(""), "main", true},
      {app_url("/meetings"), "main", true},
      {app_url("/meetings/abc?x=1&y=2#teil"), "main", true},
      {app_url("/einstellungen#app"), "main", true},
      {"https://" + host + ":443/notizen", "main", true},  // the default port drops out
      {"HTTPS://" + host + "/", "main", true},             // scheme case is not the page's
      // The embedded-asset origin: the start page and the offline page.
      {"tamo://localhost/index.html", "main", true},
      {"tamo://localhost/index.html?offline=1&to=%2Fmeetings", "main", true},
      {"tamo://localhost/", "main", true},
      // Other windows, whatever they show.
      {app_url("/"), "popup", false},
      {app_url("/"), "Main", false},
      {app_url("/"), "main2", false},
      {app_url("/"), "", false},
      {"tamo://localhost/index.html", "settings", false},
      // Other pages.
      {"http://" + host + "/", "main", false},
      {"https://" + host + ":8443/", "main", false},
      {"https://" + host + ":444/meetings", "main", false},
      {"https://other.example/", "main", false},
      {"https://sub." + host + "/", "main", false},
      {"https://" + host + ".evil.example/", "main", false},
      {"wss://" + host + "/", "main", false},
      {"tamo://localhost:8080/index.html", "main", false},
      {"tamo://other/index.html", "main", false},
      {"http://localhost/index.html", "main", false},
      {"about:blank", "main", false},
      {"blob:https://" + host + "/0b6c", "main", false},
      {"", "main", false},
      {"not a url", "main", false},
  };
  // 30 commands times 29 rows make 870 judgements. EXPECT lets the loop go on after a mismatch, so
  // the message has to name command, page and window.
  for (const auto& cmd : kAllOpen) {
    for (const auto& c : cases) {
      EXPECT_EQ(admitted(*a, cmd, c.window, c.frame), c.admitted)
          << cmd << " from " << c.frame << " in window \"" << c.window << "\"";
    }
  }
}

TEST(Capability, ClosedCommandsAreRefusedEverywhere) {
  auto a = authority();
  ASSERT_TRUE(a);
  const std::vector<std::string> closed = {
      // The shell's own facilities.
      "window|close", "window|set_size", "window|hide", "webview|navigate", "app|version", "menu|set",
      "path|resolve", "image|from_bytes", "resources|close", "tray|new", "event|emit", "event|emit_to",
      // The shell's plugins, used from native code only.
      "deep-link|get_current", "dialog|message", "opener|open_url", "updater|check", "updater|install",
      "single-instance|focus",
      // Misspellings and names no plugin has.
      "tamo-app|settings_gte", "tamo-app|Settings_get", "tamo-app|settings-get", "tamo-app|info ",
      "tamo-recorder|Start", "tamo-recorder|starts", "tamo-auth|state", "tamo-push|monitor_start",
      "tamo-recorder|set-token",
      // tamo-files has no commands at all.
      "tamo-files|open", "tamo-files|read", "tamo-files|list",
      // Other plugin names.
      "tamo|info", "tamo-apps|info", "Tamo-app|info",
  };
  // Both pages and the label "main" are ones from which the open commands are admitted, so a
  // refusal here can only come from the command id.
  for (const auto& cmd : closed) {
    // Both elements must be std::string, or the type of the braced list could not be deduced.
    for (const std::string& frame : {app_url("/"), std::string("tamo://localhost/index.html")}) {
      auto r = acl::judge(*a, cmd, "main", "main", acl::origin_of(frame));
      // Fatal, since error() may only be read when the judgement is a refusal.
      ASSERT_FALSE(r) << cmd << " from " << frame;
      EXPECT_EQ(r.error(), acl::Refusal::NotAllowed) << cmd;
    }
  }
}

TEST(Capability, SameCommandNameInTwoPluginsIsTwoEntries) {
  auto list = cap::access_list();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->allowed_commands.contains("tamo-auth|start"));
  EXPECT_TRUE(list->allowed_commands.contains("tamo-recorder|start"));
  EXPECT_TRUE(list->allowed_commands.contains("tamo-push|open_settings"));
  EXPECT_TRUE(list->allowed_commands.contains("tamo-recorder|open_settings"));
  // Keys join plugin and command with a bar. A bare "start" could not tell tamo-auth from
  // tamo-recorder.
  EXPECT_FALSE(list->allowed_commands.contains("start"));
}

TEST(Capability, AnswersDoNotChangeOverTime) {
  auto a = authority();
  ASSERT_TRUE(a);
  // Mixes admissions and refusals on one authority for three rounds, so an answer that depended on
  // earlier calls would show up.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(admitted(*a, "tamo-recorder|state", "main", app_url("/x")));
    EXPECT_FALSE(admitted(*a, "window|close", "main", app_url("/x")));
    EXPECT_FALSE(admitted(*a, "tamo-recorder|state", "main", "https://other.example/"));
  }
}

// ---- the permission catalogue ---------------------------------------------------------

TEST(Catalogue, TwentyManifestsTheShellsAndTheProgramsSix) {
  const auto c = cap::catalogue();
  // The count alone would not say which manifest was lost or swapped, so the names are checked as
  // well.
  EXPECT_EQ(c.size(), 20u);
  for (const char* name : {"tamo-app", "tamo-auth", "tamo-files", "tamo-keyboard", "tamo-push", "tamo-recorder"}) {
    EXPECT_TRUE(c.contains(name)) << name;
  }
  for (const auto& [name, m] : acl::shell_manifests()) EXPECT_TRUE(c.contains(name)) << name;
}

TEST(Catalogue, ProgramManifests) {
  const auto c = cap::program_manifests();
  ASSERT_EQ(c.size(), 6u);
  struct Expect {
    std::string plugin;
    std::vector<std::string> default_set;
  };
  const std::vector<Expect> table = {
      {"tamo-app",
       {"allow-info", "allow-settings-get", "allow-settings-set", "allow-diktat-gate", "allow-diktat-korrektur",
        "allow-tamo-api-result"}},
      {"tamo-auth", {"allow-start", "allow-cancel"}},
      {"tamo-files", {}},
      {"tamo-keyboard", {"allow-set-accessory-bar-visible"}},
      {"tamo-push", {"allow-status", "allow-register", "allow-open-settings", "allow-set-badge"}},
      {"tamo-recorder",
       {"allow-prepare", "allow-start", "allow-pause", "allow-resume", "allow-mark", "allow-continue", "allow-stop",
        "allow-set-token", "allow-upload-now", "allow-discard", "allow-open-settings", "allow-state",
        "allow-list-inputs", "allow-monitor-start", "allow-monitor-stop"}},
  };
  std::size_t total = 0;
  for (const auto& e : table) {
    // The checks below do not name the plugin; the trace adds it to each failure in this round.
    SCOPED_TRACE(e.plugin);
    const acl::Manifest& m = c.at(e.plugin);
    // The default set has to exist even for tamo-files, where it is empty. The check is fatal
    // because the set is dereferenced next.
    ASSERT_TRUE(m.default_set);
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->permissions, e.default_set);
    EXPECT_TRUE(m.sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
    // Each command has one allow and one deny permission: the six of tamo-app give twelve.
    EXPECT_EQ(m.permissions.size(), 2 * e.default_set.size());
    total += m.permissions.size();
    const auto commands = cap::commands_of(e.plugin);
    ASSERT_EQ(commands.size(), e.default_set.size());
    for (const auto& cmd : commands) {
      // Turns the command name into its permission name: "settings_get" becomes "settings-get",
      // found under "allow-settings-get" and "deny-settings-get". The command lists inside the
      // permission keep the underscore.
      std::string k = cmd;
      for (char& ch : k) {
        if (ch == '_') ch = '-';
      }
      const auto& allow = m.permissions.at("allow-" + k);
      EXPECT_EQ(allow.identifier, "allow-" + k);
      EXPECT_EQ(allow.commands_allow, std::vector<std::string>{cmd});
      EXPECT_TRUE(allow.commands_deny.empty());
      const auto& deny = m.permissions.at("deny-" + k);
      EXPECT_TRUE(deny.commands_allow.empty());
      EXPECT_EQ(deny.commands_deny, std::vector<std::string>{cmd});
      for (const auto* p : {&allow, &deny}) {
        EXPECT_FALSE(p->description);
        EXPECT_FALSE(p->scope_allow);
        EXPECT_FALSE(p->scope_deny);
        EXPECT_FALSE(p->platforms);
        EXPECT_FALSE(p->version);
      }
      // The identifier uses hyphens; one that keeps the underscore names nothing.
      if (cmd.find('_') != std::string::npos) {
        EXPECT_FALSE(m.permissions.contains("allow-" + cmd));
      }
    }
  }
  // The default sets hold 6 + 2 + 0 + 1 + 4 + 15 = 28 commands, and two permissions for each make
  // 56.
  EXPECT_EQ(total, 56u);
  // Relies on the permissions being iterated in key order: "allow-" sorts before "deny-", and
  // "diktat-gate" before "diktat-korrektur" and "info".
  EXPECT_EQ(c.at("tamo-app").permissions.begin()->first, "allow-diktat-gate");
  EXPECT_EQ(c.at("tamo-push").permissions.at("allow-open-settings").commands_allow,
            std::vector<std::string>{"open_settings"});
}

TEST(Catalogue, OpenProgramCommandsAreExactlyTheDefaultSets) {
  std::set<std::string> from_sets;
  for (const auto& [plugin, m] : cap::program_manifests()) {
    for (const auto& id : m.default_set->permissions) {
      // Follows each identifier of a default set to its permission and rebuilds the full command
      // id. An identifier without a permission makes at() throw, which fails the test.
      for (const auto& cmd : m.permissions.at(id).commands_allow) from_sets.insert(acl::command_id(plugin, cmd));
    }
  }
  EXPECT_EQ(from_sets.size(), 28u);
  // Leaves out event|listen and event|unlisten, which no program manifest declares: 30 - 2 = 28.
  std::set<std::string> open(kAllOpen.begin() + 2, kAllOpen.end());
  EXPECT_EQ(from_sets, open);
}
