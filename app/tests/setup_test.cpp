// The setup routine's own steps: the navigation state, the quit guard, the start-up deep
// links, the temporary downloads folder, the start page and the page-remember thread;
// and the built-in context made on its thread.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/handlers.hpp"
#include "app/nav.hpp"
#include "app/locale.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "app_test_support.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "navigation/page.hpp"

namespace app = tamo_app_lib;
using shell::headless::AppThread;

namespace {

std::string app_url(std::string_view rest) { return "https://" + base::endpoints().app_host + std::string(rest); }

// Needs only the identifier, not a running application, so a test can place files in the folder
// before the start. The result is dereferenced unchecked, so the id must be one that resolves to a
// folder.
std::filesystem::path data_dir_of(const std::string& id) { return *shell::data_dir_for(id); }

// Returns void because the fatal assertion needs it. A failed write ends this helper and marks the
// test failed, but the caller carries on.
void write_json(const std::filesystem::path& file, const base::json& v) {
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(base::write_atomic(file, base::dump(v)));
}

}  // namespace

TEST(Setup, RegistersNavStateAndTheQuitGuardAndOpensMainOnTheStartPage) {
  // A fresh identifier gives each application its own data folder, so no settings or remembered
  // page from another test can change the start page.
  AppThread t([] { return app::assemble(); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  auto h = t.handle();
  auto state = h.try_state<app::NavState>();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->loaded);
  EXPECT_FALSE(app::pending_target(*state));
  EXPECT_TRUE(h.has_terminate_guard());
  auto w = t.backend().window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, "tamo://localhost/index.html");
  EXPECT_EQ(w->title, "Tamo");
}

TEST(Setup, StartPage) {
  struct Case {
    std::optional<base::json> settings;
    std::optional<base::json> last;
    std::string page;
  };
  // A startPath other than "/" beats the remembered page, so "/notizen" wins over "/meetings" and
  // arrives percent-encoded as "%2Fnotizen". With "/" the remembered page is used. "/login", a
  // path that is a number, and "/api/x" all end at the plain index page.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "index.html"},
      {base::json{{"startPath", "/"}}, base::json{{"path", "/meetings"}}, "index.html?to=%2Fmeetings"},
      {base::json{{"startPath", "/notizen"}}, base::json{{"path", "/meetings"}}, "index.html?to=%2Fnotizen"},
      {std::nullopt, base::json{{"path", "/login"}}, "index.html"},
      {std::nullopt, base::json{{"path", 7}}, "index.html"},
      {base::json{{"startPath", "/api/x"}}, std::nullopt, "index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string id = apptest::unique_identifier();
    const auto dir = data_dir_of(id);
    // Both files must exist before the application is built, because setup reads them while
    // choosing the page. A case without a value leaves the file missing, which is not the same as
    // an empty one.
    if (c.settings) write_json(dir / "settings.json", *c.settings);
    if (c.last) write_json(dir / "last-page.json", *c.last);
    AppThread t([] { return app::assemble(); }, apptest::context(id));
    ASSERT_TRUE(t.built());
    ASSERT_TRUE(t.backend().wait_until_running());
    // Asking again after the start must give the page the window was opened with, so the choice
    // may not depend on being made only once.
    EXPECT_EQ(apptest::on_main(t.handle(), [h = t.handle()] { return app::choose_start_page(h); }), c.page);
    EXPECT_EQ(t.backend().window("main")->url, "tamo://localhost/" + c.page);
  }
}

TEST(Setup, HandlesTheLinksTheProcessStartedWith) {
  AppThread t(
      [] {
        shell::Builder b = app::assemble();
        // The arguments are replaced before the builder is handed over, so setup already finds
        // both links. The first entry stands in the program name's place.
        b.args = std::vector<std::string>{"tamo", "revuriz://open?path=%2Fnotizen", "revuriz://open?path=%2Faufgaben"};
        return b;
      },
      apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  auto h = t.handle();
  // There is one pending target, not a queue: "/notizen" from the first link is replaced by
  // "/aufgaben" from the second.
  EXPECT_EQ(apptest::on_main(h, [h] { return app::pending_target(*h.try_state<app::NavState>()); }), "/aufgaben");
  // Applied once the web application has loaded.
  t.backend().start_load("main", app_url("/"));
  t.backend().finish_load("main");
  auto scripts = t.backend().scripts("main");
  ASSERT_FALSE(scripts.empty());
  // Only the last script is compared, so others may run in the window before it.
  EXPECT_EQ(scripts.back().script, *tamo_navigation::bridge_script("/aufgaben"));
}

TEST(Setup, DeepLinkEventsWithABadPayloadAreIgnored) {
  AppThread t([] { return app::assemble(); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  auto h = t.handle();
  auto pending = [h] { return apptest::on_main(h, [h] { return app::pending_target(*h.try_state<app::NavState>()); }); };
  // Not an array of texts: nothing of it is used.
  ASSERT_TRUE(h.emit("deep-link://opened", base::json{{"url", "revuriz://open?path=%2Fnotizen"}}));
  // One entry that is not a text spoils the whole array: the 3 also discards the usable link in
  // front of it.
  ASSERT_TRUE(h.emit("deep-link://opened", base::json::array({"revuriz://open?path=%2Fnotizen", 3})));
  // Passes an empty task through the main thread first, so the check below does not succeed merely
  // because work queued there earlier has not run yet.
  apptest::on_main(h, [] {});
  EXPECT_FALSE(pending());
  // Here every entry is a text, so the array is accepted. The second link yields no target and
  // does not clear the one from the first, which leaves "/notizen".
  ASSERT_TRUE(h.emit("deep-link://opened", base::json::array({"revuriz://open?path=%2Fnotizen", "revuriz://x"})));
  ASSERT_TRUE(apptest::eventually([&] { return pending() == std::optional<std::string>("/notizen"); }));
}

TEST(Setup, RemovesTheTemporaryDownloadsFolder) {
  const auto folder = std::filesystem::temp_directory_path() / "tamo-downloads";
  // A nested folder with a file in it means that only a recursive removal passes. The path does
  // not depend on the application's identifier.
  std::filesystem::create_directories(folder / "inner");
  ASSERT_TRUE(base::write_atomic(folder / "inner" / "file.bin", "x"));
  AppThread t([] { return app::assemble(); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(Setup, RemembersThePageEveryFiveSeconds) {
  // The cache is not tied to one application, so it is reset before this one starts; a page
  // remembered by an earlier test could otherwise influence what is written.
  apptest::reset_last_page_cache();
  const std::string id = apptest::unique_identifier();
  AppThread t([] { return app::assemble(); }, apptest::context(id));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  // Hidden as well: the page is remembered all the same.
  t.backend().close_button("main");
  t.backend().set_url("main", app_url("/meetings/5"));
  const auto file = data_dir_of(id) / "last-page.json";
  ASSERT_TRUE(apptest::eventually(
      [&] {
        // Until the first write there is no text to read; the condition is then false and is
        // simply tried again. Only the path is stored, without the scheme and host.
        auto text = base::read_file(file);
        return text && base::parse(*text) == base::json{{"path", "/meetings/5"}};
      },
      std::chrono::seconds(12)));
}

TEST(Context, CreatedOnItsThreadWithEverything) {
  auto ctx = app::create_context();
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_EQ(ctx->config.version, "2.5.2");
  // The 5 is the middle part of "2.5.2": the configured text and the parsed package version have
  // to agree, so both lines change with a release.
  EXPECT_EQ(ctx->package.version.minor, 5u);
  ASSERT_TRUE(ctx->authority);
  // An exact count, so adding or removing an allowed command means changing this number too.
  EXPECT_EQ(ctx->authority->access.allowed_commands.size(), 30u);
  ASSERT_TRUE(ctx->assets);
  auto page = ctx->assets("/index.html");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->bytes.empty());
}

// ---- preferred languages -----------------------------------------------------------------

namespace {

// A null pointer means the variable is unset, while "" means it is set but empty; the cases tell
// the two apart.
struct EnvCase {
  const char* language;
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  std::vector<std::string> expected;
};

void set_or_unset(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TEST(Locale, PreferredLanguagesFromTheLocaleSettings) {
  // LC_ALL goes before LC_MESSAGES, and that before LANG. LANGUAGE replaces the result with its
  // own list, but not when the locale is "C", and not when it holds no entry, as with "::".
  // Encoding and modifier are dropped: "de_AT.UTF-8@euro" becomes "de-AT".
  const std::vector<EnvCase> cases = {
      {nullptr, nullptr, nullptr, "de_CH.UTF-8", {"de-CH"}},
      {nullptr, nullptr, nullptr, "en_US.UTF-8", {"en-US"}},
      {"en_GB:de", nullptr, nullptr, "de_DE.UTF-8", {"en-GB", "de"}},
      {"fr", nullptr, nullptr, "C", {}},
      {nullptr, nullptr, nullptr, "C", {}},
      {nullptr, nullptr, nullptr, "POSIX", {}},
      {nullptr, nullptr, nullptr, nullptr, {}},
      {nullptr, "de_AT.UTF-8@euro", "en_US.UTF-8", "fr_FR.UTF-8", {"de-AT"}},
      {nullptr, nullptr, "en_US.UTF-8", "de_DE.UTF-8", {"en-US"}},
      {"", nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
      {"::", nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
  };
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  // Holds copies, because the pointers from getenv may not survive the setenv calls below. An
  // empty optional records that the variable was unset.
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const auto& c : cases) {
    // All four variables are written for every case, so nothing from the previous case or the
    // surrounding environment shows through.
    set_or_unset("LANGUAGE", c.language);
    set_or_unset("LC_ALL", c.lc_all);
    set_or_unset("LC_MESSAGES", c.lc_messages);
    set_or_unset("LANG", c.lang);
    EXPECT_EQ(tamo_app_lib::locale::preferred_languages(), c.expected)
        << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
  }
  // The environment belongs to the whole process, so it is put back for later tests. The loop
  // above uses non-fatal checks, so a failing case still reaches this line. The 4 must match the
  // length of names.
  for (std::size_t i = 0; i < 4; ++i) set_or_unset(names[i], saved[i] ? saved[i]->c_str() : nullptr);
  // With those settings the quit guard's language follows the first of them.
  EXPECT_TRUE(tamo_app_lib::install_quit_guard::german({"de-CH"}));
  EXPECT_FALSE(tamo_app_lib::install_quit_guard::german({"en-GB", "de"}));
}
