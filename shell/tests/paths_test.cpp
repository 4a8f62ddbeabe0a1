// The shell's paths (and the application-data directory made private at start),
// semantic versions, the asset scheme, menus and alerts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support.hpp"

namespace shell {
namespace {

using testing::basic_context;

// ---- paths, versions, assets --------------------------------------------------------------------------

TEST(Paths, AppDataDirFollowsXdgDataHomeThenHome) {
  using testing::ScopedEnv;
  {
    // XDG_DATA_HOME is absolute, so it wins and HOME has no say; the identifier becomes the last
    // path component. Each case sits in its own block, so its ScopedEnv objects end before the
    // next case sets the same names.
    ScopedEnv a("XDG_DATA_HOME", "/data/x");
    ScopedEnv b("HOME", "/home/u");
    EXPECT_EQ(data_dir_for("example.tamo.desktop").value(), "/data/x/example.tamo.desktop");
  }
  {
    // A relative XDG_DATA_HOME counts as if it were not set, as the XDG base directory rules
    // demand, and the result is built from HOME plus .local/share.
    ScopedEnv a("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv b("HOME", "/home/u");
    EXPECT_EQ(data_dir_for("example.tamo.desktop").value(), "/home/u/.local/share/example.tamo.desktop");
  }
  {
    ScopedEnv a("XDG_DATA_HOME", nullptr);
    ScopedEnv b("HOME", "/home/v");
    EXPECT_EQ(data_dir_for("id").value(), "/home/v/.local/share/id");
  }
  // An empty identifier gives no path at all. Joined blindly it would name the data directory that
  // all applications share.
  EXPECT_FALSE(data_dir_for("").has_value());
  ScopedEnv a("XDG_DATA_HOME", "/d");
  // The variable is set before the build and stays set through the query, so it does not matter
  // which of the two reads it.
  auto app = build(Builder{}, basic_context("other.identifier"), headless::make_backend());
  EXPECT_EQ(app->handle().app_data_dir().value(), "/d/other.identifier");
}

TEST(Paths, CacheDirFollowsXdgCacheHomeThenHome) {
  using testing::ScopedEnv;
  {
    // HOME is left alone here, since an absolute XDG_CACHE_HOME is enough. The fallback below
    // differs from the data directory's: .cache instead of .local/share.
    ScopedEnv a("XDG_CACHE_HOME", "/cache/x");
    EXPECT_EQ(cache_dir_for("example.tamo.desktop").value(), "/cache/x/example.tamo.desktop");
  }
  ScopedEnv a("XDG_CACHE_HOME", "relative/ignored");
  ScopedEnv b("HOME", "/home/u");
  EXPECT_EQ(cache_dir_for("example.tamo.desktop").value(), "/home/u/.cache/example.tamo.desktop");
  EXPECT_FALSE(cache_dir_for("").has_value());
}

TEST(Paths, AnAppDataDirOpenToOthersIsMadePrivateAtStart) {
  using testing::ScopedEnv;
  testing::TempDir home;
  // Points the build at the temporary tree, so it changes modes there and not in the real data
  // directory of whoever runs the tests.
  ScopedEnv data_home("XDG_DATA_HOME", home.path.c_str());
  // Left 0755 by a writer of an older version; what it holds is not touched.
  const auto dir = std::filesystem::path(home.path) / "other.identifier";
  std::filesystem::create_directories(dir / "recordings");
  // The mode is set explicitly because directories are created subject to the umask, which could
  // already have removed the bits this test wants to see taken away.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "recordings").c_str(), 0755), 0);
  auto app = build(Builder{}, basic_context("other.identifier"), headless::make_backend());
  ASSERT_TRUE(app.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, so only the permissions are compared: 0755 has become 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "recordings").c_str(), &st), 0);
  // The child keeps 0755, so the change is not recursive. It need not be: without search
  // permission on the parent, other users cannot reach the child by path.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A missing one is left to its writers to make.
  auto fresh = build(Builder{}, basic_context("fresh.identifier"), headless::make_backend());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home.path) / "fresh.identifier"));
}

TEST(Versions, SemanticVersionsParseAndOrder) {
  struct Case {
    const char* a;
    const char* b;
    // Compared by equality, not by sign: a result of 2 for "greater" would fail.
    int want;
  };
  // 2.10.0 beats 2.9.9 because 10 > 9 as numbers, though not as text. A pre-release sorts below
  // its release, numeric identifiers sort below alphabetic ones, and build metadata does not
  // count. 18446744073709551616 is 2^64: wrapped to 64 bits it would become 0 and sort below
  // 18446744073709551615, the wrong way round.
  std::vector<Case> cases = {
      {"2.5.2", "2.5.2", 0},         {"2.5.2", "2.5.3", -1},         {"2.10.0", "2.9.9", 1},
      {"2.5.2-beta.1", "2.5.2", -1}, {"2.5.2-alpha", "2.5.2-beta", -1}, {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-a", "1.0.0-1", 1},     {"1.0.0+build.5", "1.0.0", 0},
      // Numbers too long for 64 bits still compare as numbers.
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", -1},
      {"1.0.0-18446744073709551616", "1.0.0-18446744073709551615", 1},
      {"1.0.0-18446744073709551616", "1.0.0-a", -1},
  };
  for (auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_semver(*a, *b), c.want) << c.a << " vs " << c.b;
  }
  auto v = parse_semver("2.5.2");
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 5u);
  EXPECT_EQ(v->patch, 2u);
  // Refused are missing or empty components, leading zeros in the core ("02") and in a numeric
  // pre-release ("01"), an empty pre-release after the dash, and a "v" prefix.
  for (const char* bad : {"", "2.5", "02.5.2", "2.5.2-", "2.5.x", "2.5.2-01", "v2.5.2", "2..2"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

TEST(Assets, TheAssetSchemeServesTheResolversContent) {
  auto ctx = basic_context();
  // The resolver compares whole paths with their leading slash, so query and fragment must be gone
  // before it is asked. Its nullopt turns into a 404.
  ctx.assets = [](std::string_view path) -> std::optional<Asset> {
    if (path == "/index.html") return Asset{"<html>start</html>", "text/html; charset=utf-8"};
    if (path == "/app-icon.svg") return Asset{"<svg/>", "image/svg+xml"};
    return std::nullopt;
  };
  auto backend = headless::make_backend();
  auto app = build(Builder{}, std::move(ctx), backend);
  ASSERT_TRUE(app.has_value());
  struct Case {
    const char* url;
    int status;
    const char* body;
  };
  // The first URL reduces to /index.html. The bare "/" must be mapped to the same path before the
  // lookup, as the resolver has no entry for it. The last three name a path the resolver does
  // know, so their 404 comes from the wrong host, the wrong scheme and the extra port.
  std::vector<Case> cases = {
      {"tamo://localhost/index.html?offline=1&to=%2Fx#f", 200, "<html>start</html>"},
      {"tamo://localhost/", 200, "<html>start</html>"},
      {"tamo://localhost/app-icon.svg", 200, "<svg/>"},
      {"tamo://localhost/missing.js", 404, nullptr},
      {"tamo://otherhost/index.html", 404, nullptr},
      {"https://localhost/index.html", 404, nullptr},
      {"tamo://localhost:8080/index.html", 404, nullptr},
  };
  for (auto& c : cases) {
    auto r = backend->fetch_asset(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    // A null body means that the row makes no demand on it; the text of a 404 is left open.
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.url;
    }
  }
  EXPECT_EQ(backend->fetch_asset("tamo://localhost/app-icon.svg").mime_type, "image/svg+xml");
}

TEST(Menus, AcceleratorsParse) {
  struct Case {
    // The failing rows give only text and ok; the remaining fields are then zero and key is null.
    // The loop must therefore skip those rows before it compares key.
    const char* text;
    bool ok;
    bool ctrl, shift, alt, super;
    const char* key;
  };
  // CmdOrCtrl sets ctrl and not super here. A letter key is reported in upper case, so "Super+q"
  // gives "Q". In "Ctrl++" the first plus separates and the second is the key, while "CmdOrCtrl+"
  // has no key left and fails.
  std::vector<Case> cases = {
      {"CmdOrCtrl+Shift+R", true, true, true, false, false, "R"},
      {"CmdOrCtrl+,", true, true, false, false, false, ","},
      {"CmdOrCtrl+Shift+W", true, true, true, false, false, "W"},
      {"Alt+F4", true, false, false, true, false, "F4"},
      {"Super+q", true, false, false, false, true, "Q"},
      {"Ctrl++", true, true, false, false, false, "+"},
      {"", false}, {"CmdOrCtrl+", false}, {"Hyper+Q", false}, {"Ctrl+F99", false}, {"Ctrl+AB", false},
  };
  for (auto& c : cases) {
    auto a = menu::parse_accelerator(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->ctrl, c.ctrl) << c.text;
    EXPECT_EQ(a->shift, c.shift) << c.text;
    EXPECT_EQ(a->alt, c.alt) << c.text;
    EXPECT_EQ(a->super, c.super) << c.text;
    EXPECT_EQ(a->key, c.key) << c.text;
  }
}

TEST(Menus, SetMenuReplacesTheInstalledMenuOnTheMainThreadOnly) {
  auto backend = headless::make_backend();
  auto app = build(Builder{}, basic_context(), backend);
  ASSERT_TRUE(app.has_value());
  AppHandle h = app->handle();
  Menu m{{menu::submenu("Tamo", {menu::check("tamo-symbol-anzeigen", "Show icon", true), menu::separator(),
                                 menu::standard(StandardItem::Quit)})}};
  ASSERT_TRUE(h.set_menu(m).has_value());
  EXPECT_EQ(backend->menus_installed(), 1u);
  auto installed = h.menu();
  ASSERT_TRUE(installed.has_value());
  // The top level holds just the submenu, so a hit proves that the search goes down into nested
  // items.
  const MenuItem* c = menu::find(*installed, "tamo-symbol-anzeigen");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->checked);
  // Off the main thread the call returns an error. The join comes before the count is read again,
  // so the refused call is over by then and an install by it would show as 2.
  std::thread other([&] { EXPECT_FALSE(h.set_menu(m).has_value()); });
  other.join();
  EXPECT_EQ(backend->menus_installed(), 1u);
}

TEST(Alerts, AModalAlertKeepsTheMainThreadServingPosts) {
  // Declared before the app thread and so destroyed after it; the menu handler writes to it
  // through a reference.
  std::promise<int> answer;
  headless::AppThread t(
      [&] {
        Builder b;
        b.on_menu_event([&](AppHandle& app, const MenuEvent&) {
          Alert a{AlertStyle::Warning, "Recording in progress – quit anyway?", "info", {"Quit", "Cancel"}};
          // The handler stays inside run_alert until a button is chosen. The -2 marks a failed
          // call, so a failure cannot pass for the expected 1001.
          answer.set_value(app.run_alert(a).value_or(-2));
        });
        return b;
      },
      basic_context());
  ASSERT_TRUE(t.backend().wait_until_running());
  AppHandle h = t.handle();
  // Posted instead of called, so the handler blocks the main thread and this thread stays free to
  // answer the alert.
  ASSERT_TRUE(h.run_on_main_thread([&] { t.backend().activate_menu("quit"); }).has_value());
  ASSERT_TRUE(t.backend().wait_for_alert());
  EXPECT_EQ(t.backend().alert()->buttons.at(0), "Quit");
  std::promise<void> served;
  // The menu handler has not returned yet, and the alert is answered only after this post was
  // served. If the alert held up the queue, the wait below would never end.
  ASSERT_TRUE(h.run_on_main_thread([&] { served.set_value(); }).has_value());
  served.get_future().get();  // served by the alert's loop
  // Button codes count up from kAlertFirstButton, so adding 1 picks the second button, "Cancel",
  // which the handler receives as 1001.
  EXPECT_TRUE(t.backend().answer_alert(kAlertFirstButton + 1));
  EXPECT_EQ(answer.get_future().get(), 1001);
  std::thread other([&] { EXPECT_FALSE(h.run_alert(Alert{AlertStyle::Warning, "m", "i", {"OK"}}).has_value()); });
  other.join();
}

}  // namespace
}  // namespace shell
