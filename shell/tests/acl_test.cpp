// The command capability: manifests, patterns and the judge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/acl.hpp"

namespace shell::acl {
namespace {

using ::testing::ElementsAre;

// Two commands give four permissions, one allow and one deny each. The identifier swaps
// underscores for hyphens ("open_settings" becomes "allow-open-settings"), while the command lists
// inside keep the underscores.
TEST(Manifests, EveryCommandGetsAnAllowAndADenyPermission) {
  Manifest m = manifest_for_commands({"set_accessory_bar_visible", "open_settings"});
  ASSERT_TRUE(m.default_set.has_value());
  EXPECT_EQ(m.default_set->identifier, "default");
  EXPECT_EQ(m.default_set->description, "");
  // ElementsAre also checks order: the default set follows the order of the command list and holds
  // the allow identifiers only, so a deny permission has to be asked for by name.
  EXPECT_THAT(m.default_set->permissions,
              ElementsAre("allow-set-accessory-bar-visible", "allow-open-settings"));
  ASSERT_EQ(m.permissions.size(), 4u);
  const Permission& allow = m.permissions.at("allow-open-settings");
  EXPECT_THAT(allow.commands_allow, ElementsAre("open_settings"));
  EXPECT_TRUE(allow.commands_deny.empty());
  const Permission& deny = m.permissions.at("deny-set-accessory-bar-visible");
  EXPECT_TRUE(deny.commands_allow.empty());
  EXPECT_THAT(deny.commands_deny, ElementsAre("set_accessory_bar_visible"));
  EXPECT_FALSE(allow.description || allow.scope_allow || allow.scope_deny || allow.platforms || allow.version);
  // Ordered by identifier.
  EXPECT_EQ(m.permissions.begin()->first, "allow-open-settings");
  // The underscore spelling must not exist as a second key beside the hyphenated one.
  EXPECT_EQ(m.permissions.count("allow-open_settings"), 0u);

  Manifest none = manifest_for_commands({});
  // An empty command list still yields a default set: present, with no permissions in it, rather
  // than absent.
  ASSERT_TRUE(none.default_set.has_value());
  EXPECT_TRUE(none.default_set->permissions.empty());
  EXPECT_TRUE(none.permissions.empty());
}

TEST(Manifests, TheShellKnowsFourteenOfItsOwn) {
  Catalogue c = shell_manifests();
  // Adding or dropping a shell manifest changes this count, so the test has to change with it;
  // seven of the names are then looked up one by one.
  EXPECT_EQ(c.size(), 14u);
  for (const char* name : {"deep-link", "dialog", "opener", "updater", "event", "window", "webview"}) {
    EXPECT_EQ(c.count(name), 1u) << name;
  }
  // "emit" is not in the default set of "event"; the judge test below likewise expects
  // "event|emit" to be refused.
  EXPECT_THAT(c.at("event").default_set->permissions, ElementsAre("allow-listen", "allow-unlisten"));
}

TEST(Globs, FileNameStyleWildcards) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern has to cover the whole text, and case counts: "main" matches neither "main2" nor
  // "Main". A star may stand for nothing, but a question mark takes exactly one character, so
  // "m?in" fails on "min". In "[]]" the first closing bracket is a member of the set, not its end.
  std::vector<Case> cases = {
      {"main", "main", true},      {"main", "Main", false},     {"main", "main2", false},
      {"main", "", false},         {"*", "", true},             {"*", "anything", true},
      {"ma*", "main", true},       {"*n", "main", true},        {"m*i*", "main", true},
      {"m?in", "main", true},      {"m?in", "min", false},      {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false},  {"[a-c]x", "bx", true},      {"[a-c]x", "dx", false},
      {"[]]", "]", true},          {"tab-*", "tab-3", true},    {"**", "x", true},
  };
  for (auto& c : cases) {
    auto g = compile_glob(c.pattern);
    ASSERT_TRUE(g.has_value()) << c.pattern;
    EXPECT_EQ(glob_matches(*g, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // A bracket left open, or a range that runs backwards, makes the compilation fail instead of
  // being read as plain characters.
  EXPECT_FALSE(compile_glob("[abc").has_value());
  EXPECT_FALSE(compile_glob("[z-a]").has_value());
}

TEST(UrlPatterns, TheWebApplicationsOriginFollowedBySlashStar) {
  auto p = compile_url_pattern("https://app.tamo.example/*");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->protocol, "https");
  EXPECT_EQ(p->hostname, "app.tamo.example");
  // An empty port stands for the default of the scheme: ":443" passes because parsing drops it,
  // and ":8443" fails.
  EXPECT_EQ(p->port, "");
  EXPECT_EQ(p->pathname, "/*");
  // The pattern names no query and no fragment; both become "*", which is why "?x=1#top" matches
  // below.
  EXPECT_EQ(p->search, "*");
  EXPECT_EQ(p->hash, "*");
  struct Case {
    const char* url;
    bool match;
  };
  std::vector<Case> cases = {
      {"https://app.tamo.example/", true},
      {"https://app.tamo.example", true},
      {"https://app.tamo.example/meetings?x=1#top", true},
      {"https://APP.tamo.example/aufgaben", true},  // hosts are lower-cased by parsing
      {"https://app.tamo.example:443/a", true},     // the default port disappears
      {"https://user:pw@app.tamo.example/a", true},
      {"https://app.tamo.example:8443/a", false},
      {"http://app.tamo.example/", false},
      {"https://app.tamo.example.evil.example/", false},
      {"https://evil.example/https://app.tamo.example/", false},
      {"wss://app.tamo.example/", false},
      {"tamo://localhost/index.html", false},
      {"not a url", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(url_pattern_matches(*p, c.url), c.match) << c.url;
}

TEST(UrlPatterns, ComponentsLeftOutAndUnsupportedSyntax) {
  auto root = compile_url_pattern("https://app.tamo.example/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->pathname, "*");  // "/" is widened
  EXPECT_TRUE(url_pattern_matches(*root, "https://app.tamo.example/deep/path"));
  auto sub = compile_url_pattern("https://*.tamo.example/app/*");
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(url_pattern_matches(*sub, "https://x.tamo.example/app/y"));
  EXPECT_FALSE(url_pattern_matches(*sub, "https://x.tamo.example/other"));
  auto port = compile_url_pattern("http://127.0.0.1:8080/*");
  ASSERT_TRUE(port.has_value());
  EXPECT_TRUE(url_pattern_matches(*port, "http://127.0.0.1:8080/x"));
  // 8080 is not the default port of http, so a URL without a port does not match a pattern that
  // names it.
  EXPECT_FALSE(url_pattern_matches(*port, "http://127.0.0.1/x"));
  // Some entries are broken as URLs (no scheme, no host, an open IPv6 bracket, a letter in the
  // port); the others use groups, alternatives or named parts. Both kinds fail to compile, so such
  // a pattern cannot end up in a grant.
  for (const char* bad : {"app.tamo.example/*", "https:///x", "https://app.example/:id", "https://app.example/(a|b)",
                          "https://app.example/{x}?", "https://[::1/x", "https://a.example:80a/"}) {
    EXPECT_FALSE(compile_url_pattern(bad).has_value()) << bad;
  }
}

TEST(Origins, OnlyTheAssetOriginIsLocal) {
  struct Case {
    const char* url;
    bool local;
  };
  // Local means scheme tamo, host localhost and no port, all three together. The query plays no
  // part, and the scheme is compared without regard to case.
  std::vector<Case> cases = {
      {"tamo://localhost/index.html", true},
      {"tamo://localhost/index.html?offline=1&to=%2Fx", true},
      {"TAMO://localhost/", true},
      {"tamo://localhost:1/index.html", false},
      {"tamo://other/index.html", false},
      {"http://localhost/index.html", false},
      {"https://tamo.localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (auto& c : cases) {
    CallOrigin o = origin_of(c.url);
    EXPECT_EQ(o.local, c.local) << c.url;
    EXPECT_EQ(o.url, c.url);
  }
}

AccessList two_grants(const std::vector<std::string>& ids) {
  AccessList a;
  for (const auto& id : ids) {
    // Each command gets two grants for window "main", the local one first and the remote one
    // second. The stars require that both fixed patterns compile.
    a.allowed_commands[id] = {*local_grant({"main"}), *remote_grant("https://app.tamo.example/*", {"main"})};
  }
  return a;
}

TEST(Judge, AdmitsExactlyTheGrantedOriginsInWindowMain) {
  auto auth = make_authority(shell_manifests(), two_grants({"tamo-recorder|state", "event|listen"}));
  struct Case {
    const char* cmd;
    const char* window;
    const char* url;
    bool admitted;
  };
  std::vector<Case> cases = {
      {"tamo-recorder|state", "main", "https://app.tamo.example/meetings?x=1#y", true},
      {"tamo-recorder|state", "main", "tamo://localhost/index.html?offline=1", true},
      {"event|listen", "main", "https://app.tamo.example/", true},
      {"tamo-recorder|state", "other", "https://app.tamo.example/", false},
      {"tamo-recorder|state", "Main", "https://app.tamo.example/", false},
      {"tamo-recorder|state", "main", "http://app.tamo.example/", false},
      {"tamo-recorder|state", "main", "https://elsewhere.example/", false},
      {"tamo-recorder|stat", "main", "https://app.tamo.example/", false},
      {"tamo-auth|state", "main", "https://app.tamo.example/", false},
      {"event|emit", "main", "https://app.tamo.example/", false},
      {"tamo-files|anything", "main", "tamo://localhost/index.html", false},
  };
  for (auto& c : cases) {
    auto r = judge(*auth, c.cmd, c.window, c.window, origin_of(c.url));
    EXPECT_EQ(r.has_value(), c.admitted) << c.cmd << " " << c.window << " " << c.url;
    if (!r) {
      // Nothing in two_grants is denied, so a refusal here has to be NotAllowed; Denied needs a
      // matching entry in denied_commands.
      EXPECT_EQ(r.error(), Refusal::NotAllowed);
    }
  }
  auto kept = judge(*auth, "tamo-recorder|state", "main", "main", origin_of("tamo://localhost/index.html"));
  ASSERT_TRUE(kept.has_value());
  // On success judge returns the grants that matched. Two are registered for this command, and the
  // remote one drops out for the asset origin, which leaves one.
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LocalContext>(kept->at(0).context));
}

TEST(Judge, DeniedCommandsComeFirstAndWebViewPatternsAdmitToo) {
  AccessList a = two_grants({"p|c"});
  // This denial covers any window but only paths under /admin/. The same command from the same
  // window is therefore Denied at /admin/x and admitted at /x.
  a.denied_commands["p|c"] = {*remote_grant("https://app.tamo.example/admin/*", {"*"})};
  // The grant names no window, so only its webview pattern can admit a call.
  Grant by_webview = *local_grant({});
  by_webview.webviews = {*compile_glob("view-*")};
  a.allowed_commands["p|w"] = {by_webview};
  auto auth = make_authority({}, std::move(a));
  EXPECT_EQ(judge(*auth, "p|c", "main", "main", origin_of("https://app.tamo.example/admin/x")).error(),
            Refusal::Denied);
  EXPECT_TRUE(judge(*auth, "p|c", "main", "main", origin_of("https://app.tamo.example/x")).has_value());
  EXPECT_TRUE(judge(*auth, "p|w", "win", "view-1", origin_of("tamo://localhost/")).has_value());
  // With window and webview labels swapped, "view-1" is the window and the webview pattern no
  // longer helps: the two labels are not interchangeable.
  EXPECT_FALSE(judge(*auth, "p|w", "view-1", "win", origin_of("tamo://localhost/")).has_value());
}

TEST(CommandIds, FormAndSplit) {
  EXPECT_EQ(command_id("tamo-auth", "start"), "tamo-auth|start");
  auto s = split_command_id("tamo-recorder|open_settings");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->first, "tamo-recorder");
  EXPECT_EQ(s->second, "open_settings");
  // Both sides of the bar must be non-empty, and the bar itself must be there.
  for (const char* bad : {"", "|x", "x|", "plain", "|"}) EXPECT_FALSE(split_command_id(bad).has_value()) << bad;
}

}  // namespace
}  // namespace shell::acl
