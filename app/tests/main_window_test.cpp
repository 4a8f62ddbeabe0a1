// Window "main": its options, its four handlers, what the setup routine has done when
// the window opens, and the temporary downloads folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/downloads.hpp"
#include "app/main_window.hpp"
#include "app/nav.hpp"
#include "app/services.hpp"
#include "app/tabs.hpp"
#include "window_fixture.hpp"

namespace app = tamo_app_lib;
using apptest::app_url;

namespace {

// Compared as a whole, so a new version number in the agent string has to be entered here too.
const std::string kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) RevuRiz/2.1.0 (macos)";

class MainWindow : public apptest::MainWindowApp {
 protected:
  // The counter is put in place before the base class sets up, so refreshes during startup are
  // counted as well. Tests therefore measure from a starting value and do not expect zero.
  void SetUp() override {
    auto& s = app::services();
    s.tabs_refresh = [this](const shell::AppHandle&) { ++tab_refreshes; };
    MainWindowApp::SetUp();
  }
  // Reads the flag on the main thread. The state is dereferenced without a check, so NavState must
  // already be registered with the application.
  bool loaded() {
    return apptest::on_main(handle, [h = handle] { return h.try_state<app::NavState>()->loaded.load(); });
  }
  apptest::ServicesGuard services_guard;
  // Atomic because the application's threads count up while the test thread reads.
  std::atomic<int> tab_refreshes{0};
};

TEST_F(MainWindow, OpensWithItsOptions) {
  const auto w = main();
  EXPECT_EQ(w.title, "Tamo");
  EXPECT_EQ(w.url, "tamo://localhost/index.html");
  EXPECT_EQ(w.user_agent, kUserAgent);
  ASSERT_TRUE(w.inner_size);
  EXPECT_EQ(w.inner_size->width, 1280);
  EXPECT_EQ(w.inner_size->height, 860);
  ASSERT_TRUE(w.min_inner_size);
  EXPECT_EQ(w.min_inner_size->width, 900);
  EXPECT_EQ(w.min_inner_size->height, 600);
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(be().window_labels(), std::vector<std::string>{"main"});
}

TEST_F(MainWindow, TheStartPageServesTheEmbeddedAssets) {
  const auto page = be().fetch_asset("tamo://localhost/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.mime_type, "text/html; charset=utf-8");
  // The served page must name the same host as the configuration, because its script builds on
  // that origin.
  EXPECT_NE(page.body.find("var TAMO_ORIGIN = 'https://" + base::endpoints().app_host + "';"), std::string::npos);
  const auto icon = be().fetch_asset("tamo://localhost/app-icon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.mime_type, "image/svg+xml");
  // An unknown name is answered with 404 and does not fall back to the start page.
  EXPECT_EQ(be().fetch_asset("tamo://localhost/other.html").status, 404);
}

TEST_F(MainWindow, NavigationHandler) {
  // Builds the options a second time to get at the handler itself, so URLs can be put to it
  // without loading them in the window.
  auto o = apptest::on_main(handle, [h = handle] { return *app::main_window::options(h, "index.html"); });
  struct Case {
    std::string url;
    bool allow;
    bool opened;
  };
  // There are three outcomes: stay in the window, refuse and hand to the opener, or refuse and
  // drop. No URL is both allowed and opened. The scheme matters as well as the host: the
  // application's own host over plain http goes to the opener. The embed row needs at least three
  // configured hosts, as at(2) throws otherwise.
  const std::vector<Case> cases = {
      {app_url("/notizen"), true, false},
      {"tamo://localhost/index.html?offline=1", true, false},
      {"https://" + base::endpoints().embed_hosts.at(2) + "/v/1", true, false},
      {"about:blank", true, false},
      {"https://other.example/", false, true},
      {"http://" + base::endpoints().app_host + "/", false, true},
      {"mailto:someone@other.example", false, true},
      {"tel:+4930123", false, true},
      {"ftp://other.example/", false, false},
      {"javascript:void(0)", false, false},
      {"", false, false},
  };
  std::size_t opened_before = 0;
  for (const auto& c : cases) {
    const bool allow = apptest::on_main(handle, [&] { return o.on_navigation(c.url); });
    EXPECT_EQ(allow, c.allow) << c.url;
    // The opener may report late, so an expected opening gets up to five seconds. Where none is
    // expected, the count is compared without waiting.
    const auto now = apptest::eventually([&] { return opened->get().size() == opened_before + (c.opened ? 1 : 0); },
                                         std::chrono::milliseconds(c.opened ? 5000 : 0));
    EXPECT_TRUE(now) << c.url;
    if (c.opened) {
      EXPECT_EQ(opened->get().back(), c.url);
    }
    // Carries the running total into the next row, so each row is judged by its own opening alone.
    opened_before = opened->get().size();
  }
}

TEST_F(MainWindow, PageLoadHandler) {
  const int r0 = tab_refreshes;
  // A load that has merely started must not set the flag, even on the application's own host;
  // otherwise a page still on its way would count as ready.
  be().start_load("main", app_url("/"));
  EXPECT_EQ(tab_refreshes, r0);  // Started: nothing
  EXPECT_FALSE(loaded());
  // A finished load elsewhere only refreshes the tabs.
  be().start_load("main", "https://other.example/");
  be().finish_load("main");
  // A finished load refreshes the tabs whatever its host, but the flag stays false for a foreign
  // one. The next load brings the count to r0 + 2 and sets it.
  EXPECT_EQ(tab_refreshes, r0 + 1);
  EXPECT_FALSE(loaded());
  // The web application's host counts whatever the scheme or port.
  be().start_load("main", "http://" + base::endpoints().app_host + ":8080/x");
  be().finish_load("main");
  EXPECT_EQ(tab_refreshes, r0 + 2);
  EXPECT_TRUE(loaded());
}

TEST_F(MainWindow, DownloadsAreAllowedWhereTheWebViewProposes) {
  shell::DownloadEvent requested;
  requested.kind = shell::DownloadEvent::Kind::Requested;
  requested.url = app_url("/export.pdf");
  requested.destination = "/tmp/proposed/export.pdf";
  // The handler could change the destination in the event; the check after the call shows that it
  // keeps the proposed path.
  EXPECT_TRUE(be().download("main", requested));
  EXPECT_EQ(requested.destination, "/tmp/proposed/export.pdf");
  shell::DownloadEvent finished;
  finished.kind = shell::DownloadEvent::Kind::Finished;
  finished.url = app_url("/export.pdf");
  // A failed download is answered with true as well, so the outcome does not change the reply.
  finished.success = false;
  EXPECT_TRUE(be().download("main", finished));
}

TEST_F(MainWindow, NewWindowRequestsAreAlwaysDenied) {
  const auto r0 = requests().size();
  EXPECT_EQ(be().request_new_window("main", app_url("/meetings")), shell::NewWindowResponse::Deny);
  // Denying does not lose the link: a page of the web application is loaded in main instead of a
  // new window.
  EXPECT_EQ(apptest::tail(requests(), r0), std::vector<std::string>{"navigate " + app_url("/meetings")});
  EXPECT_EQ(be().request_new_window("main", "https://other.example/"), shell::NewWindowResponse::Deny);
  EXPECT_EQ(be().request_new_window("main", "tamo://localhost/index.html"), shell::NewWindowResponse::Deny);
  EXPECT_EQ(be().request_new_window("main", "ftp://other.example/"), shell::NewWindowResponse::Deny);
  // Of the three denied requests above, only the https one reaches the opener; the tamo and ftp
  // ones are dropped.
  EXPECT_TRUE(apptest::eventually([&] { return opened->get().size() == 1; }));
  EXPECT_EQ(opened->get(), std::vector<std::string>{"https://other.example/"});
  // Still the one navigation from the first request, so none of the later ones moved main away
  // from its page.
  EXPECT_EQ(apptest::tail(requests(), r0).size(), 1u);
  EXPECT_EQ(be().window_labels(), std::vector<std::string>{"main"});
}

TEST_F(MainWindow, SetupEvaluatedNothingAndInstalledTheTabHook) {
  // The window opened on the start page; the setup routine evaluated nothing in it.
  EXPECT_TRUE(scripts().empty());
  // True tells that a hook was there to run, which means the setup routine had registered it.
  EXPECT_TRUE(app::tabs::run_refresh_hook());
}

// ---- what the setup routine has done before the window opens ------------------------------

TEST(SetupOrder, AStartLinkWaitsAndTheDownloadsFolderIsGoneWhenTheWindowOpens) {
  apptest::reset_last_page_cache();
  const auto tmp = std::filesystem::temp_directory_path();
  // Planted before the application starts, with a file in a subfolder, so that its absence later
  // proves a recursive removal during startup.
  std::filesystem::create_directories(tmp / "tamo-downloads" / "part");
  std::ofstream(tmp / "tamo-downloads" / "part" / "a.bin") << "x";
  // Shared, because the lambda that builds the application keeps its own reference next to the one
  // held by the test.
  auto opened = std::make_shared<apptest::Opened>();
  shell::headless::AppThread t(
      [opened] {
        auto b = apptest::with_recording_opener(opened);
        // The first argument stands for the program name, the second is the start link. Its path
        // is percent-encoded: %2Faufgaben becomes /aufgaben.
        b.args = std::vector<std::string>{"tamo", "revuriz://open?path=%2Faufgaben"};
        return b;
      },
      apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built()) << t.built().error().message;
  ASSERT_TRUE(t.backend().wait_until_running());
  auto h = t.handle();
  ASSERT_TRUE(apptest::eventually([&] { return t.backend().window("main").has_value(); }));
  EXPECT_FALSE(std::filesystem::exists(tmp / "tamo-downloads"));
  // No load is finished in this test, so the target has to be waiting in NavState. It is read on
  // the main thread.
  EXPECT_EQ(apptest::on_main(h, [h] { return app::pending_target(*h.try_state<app::NavState>()); }),
            std::optional<std::string>("/aufgaben"));
  // The counterpart to the pending target: no script may have carried the path into the page yet.
  for (const auto& s : t.backend().scripts("main")) EXPECT_EQ(s.script.find("/aufgaben"), std::string::npos);
}

// ---- the temporary downloads folder ------------------------------------------------------------

class DownloadsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. Every test gets a root of its own.
    char tmpl[] = "/tmp/tamo-downloads-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    // With an error code, remove_all() reports a failed cleanup there and does not throw out of
    // TearDown().
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path folder() const { return root / "tamo-downloads"; }
  std::filesystem::path root;
};

TEST_F(DownloadsFolder, OursIsRemovedWithEverythingInIt) {
  std::filesystem::create_directories(folder() / "a" / "b");
  std::ofstream(folder() / "a" / "b" / "file") << "data";
  // remove_folder() is given the parent and looks for "tamo-downloads" beneath it; root itself
  // stays.
  EXPECT_TRUE(app::downloads::remove_folder(root));
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(DownloadsFolder, LinksInsideAreRemovedButTheirTargetsStay) {
  std::filesystem::create_directories(root / "elsewhere");
  std::ofstream(root / "elsewhere" / "keep") << "keep";
  std::filesystem::create_directories(folder());
  // The link leads out of the folder. A removal that followed it would delete "keep", which the
  // last check would notice.
  std::filesystem::create_directory_symlink(root / "elsewhere", folder() / "link");
  EXPECT_TRUE(app::downloads::remove_folder(root));
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_TRUE(std::filesystem::exists(root / "elsewhere" / "keep"));
}

TEST_F(DownloadsFolder, ASymbolicLinkInItsPlaceIsLeftAlone) {
  std::filesystem::create_directories(root / "target");
  std::ofstream(root / "target" / "keep") << "keep";
  std::filesystem::create_directory_symlink(root / "target", folder());
  // Here the folder itself is a link. It is neither followed nor removed, and the result is false.
  EXPECT_FALSE(app::downloads::remove_folder(root));
  EXPECT_TRUE(std::filesystem::is_symlink(folder()));
  EXPECT_TRUE(std::filesystem::exists(root / "target" / "keep"));
}

TEST_F(DownloadsFolder, AFileOrNothingInItsPlaceIsLeftAlone) {
  // Nothing to remove also gives false, so the result means "a folder was removed" and not "the
  // place is free".
  EXPECT_FALSE(app::downloads::remove_folder(root));
  std::ofstream(folder()) << "a file";
  EXPECT_FALSE(app::downloads::remove_folder(root));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder()));
}

TEST_F(DownloadsFolder, AFolderOfAnotherUserIsLeftAlone) {
  // Changing the owner needs root, so an ordinary user skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  std::filesystem::create_directories(folder());
  std::ofstream(folder() / "theirs") << "theirs";
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  // Root would have the rights to delete the folder, so the refusal must come from comparing the
  // owner and not from a failed removal.
  EXPECT_FALSE(app::downloads::remove_folder(root));
  EXPECT_TRUE(std::filesystem::exists(folder() / "theirs"));
}

}  // namespace
