// The navigation glue: pending targets, the start page's target, the bridge script,
// the remembered page, deep links, notification taps and the system opener.
#include <gtest/gtest.h>

#include <mutex>

#include "app/nav.hpp"
#include "app/run.hpp"
#include "app_test_support.hpp"
#include "window_fixture.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "navigation/page.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/opener.hpp"

namespace app = tamo_app_lib;
using shell::headless::AppThread;

namespace {

// The host comes from the configured endpoints, so the expected addresses follow the configuration
// and are not fixed in the tests.
std::string host() { return base::endpoints().app_host; }
using apptest::app_url;
// The expected script comes from the navigation library itself. The tests therefore check which
// script was sent and for which path, not its wording. The result is dereferenced unchecked, so
// pass only paths the library accepts.
std::string bridge(std::string_view path) { return *tamo_navigation::bridge_script(path); }
// The counterpart for the local start page, which is told of a target before the web application
// has loaded. The same precondition on the path applies.
std::string start_target(std::string_view path) { return *tamo_navigation::start_target_script(path); }

using apptest::Opened;
using apptest::with_recording_opener;

// Runs the application on its own thread with a headless backend and records what it would do
// outside: scripts, window requests, service calls and opened addresses. Navigation state is read
// through on_main(), because it belongs to that thread. Most tests note the counts first and then
// look only at what was added.
class Nav : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a page remembered by an earlier test in the same process from influencing this one.
    apptest::reset_last_page_cache();
    // The services are replaced before the application thread starts, so the application meets the
    // recording versions from its first step.
    auto& s = app::services();
    s.tabs_refresh = [](const shell::AppHandle&) {};  // the tab mirror's own scripts are not counted here
    s.deliver_callback = [this](const shell::AppHandle&, std::string_view link) {
      add("auth " + std::string(link));
      return false;
    };
    s.stop_from_activity = [this](const shell::AppHandle&, std::string_view token) { add("stop " + std::string(token)); };
    // Without updates_kept this acts as if the update subsystem held no handle yet. The fixture's
    // handle is read at call time, since it is set only further down.
    s.updates_app = [this]() -> std::optional<shell::AppHandle> {
      if (!updates_kept) return std::nullopt;
      return handle;
    };
    // Records whether the handle passed in was valid, so a bare "popover" in an expectation also
    // confirms the handle.
    s.open_popover_soon = [this](const shell::AppHandle& h) { add(std::string("popover") + (h.valid() ? "" : " no-app")); };
    // The recorder is captured by shared pointer, not through the fixture. The unique identifier
    // gives each application a context of its own.
    thread = std::make_unique<AppThread>([o = opened] { return with_recording_opener(o); },
                                         apptest::context(apptest::unique_identifier()));
    ASSERT_TRUE(thread->built()) << thread->built().error().message;
    // The handle and the data directory are fetched only once the application is running.
    ASSERT_TRUE(be().wait_until_running());
    handle = thread->handle();
    data_dir = *handle.app_data_dir();
  }
  // Ends the application while the other members still exist; the replaced services write to calls
  // and mu through the captured fixture.
  void TearDown() override { thread.reset(); }

  // The services may run on the application's thread while the test reads the list, hence the
  // lock. seen() returns a copy for the same reason.
  void add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }

  shell::headless::Backend& be() { return thread->backend(); }
  // Returns the texts of all scripts sent to the main window so far, oldest first. Combine it with
  // tail() to see only the new ones.
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& s : be().scripts("main")) out.push_back(s.script);
    return out;
  }
  std::vector<std::string> requests() { return be().window("main")->requests; }
  // Reads the waiting target on the application's main thread and does not consume it, so it can
  // be called repeatedly.
  std::optional<std::string> pending() {
    return apptest::on_main(handle, [h = handle] { return app::pending_target(*h.try_state<app::NavState>()); });
  }
  bool loaded() {
    return apptest::on_main(handle, [h = handle] { return h.try_state<app::NavState>()->loaded.load(); });
  }
  // The path is taken and captured by value. The call goes through the main thread, as navigation
  // in the running application would.
  void navigate(std::string path) {
    apptest::on_main(handle, [h = handle, path] { app::navigate(h, path); });
  }
  // A finished load of the web application at `url`, as the engine reports it.
  void load(const std::string& url) {
    be().start_load("main", url);
    be().finish_load("main");
  }
  // A missing file, unreadable JSON and JSON without "path" all give nothing, so an absent result
  // does not by itself say which of them it was.
  std::optional<std::string> last_page() {
    auto text = base::read_file(data_dir / "last-page.json");
    if (!text) return std::nullopt;
    auto j = base::parse(*text);
    return j && j->contains("path") ? std::optional<std::string>((*j)["path"].get<std::string>()) : std::nullopt;
  }

  // Declared first and therefore destroyed last, so the original services return only after the
  // application thread is gone.
  apptest::ServicesGuard services_guard;
  std::mutex mu;
  std::vector<std::string> calls;
  // Set by the test and read inside a service that can run on the application's thread, hence
  // atomic.
  std::atomic<bool> updates_kept{false};
  std::shared_ptr<Opened> opened = std::make_shared<Opened>();
  std::unique_ptr<AppThread> thread;
  shell::AppHandle handle;
  std::filesystem::path data_dir;
};

// Gives the entries from index `from` on: from 1, {a, b, c} gives {b, c}. An index beyond the end
// is cut to the size and gives an empty list instead of an iterator outside the vector.
std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t from) {
  return {v.begin() + static_cast<std::ptrdiff_t>(std::min(from, v.size())), v.end()};
}

}  // namespace

TEST_F(Nav, StartsOnTheLocalStartPageWithNothingPending) {
  EXPECT_EQ(be().window("main")->url, "tamo://localhost/index.html");
  EXPECT_FALSE(pending());
  EXPECT_FALSE(loaded());
}

TEST_F(Nav, PathsThatAreNotAppPathsChangeNothing) {
  const auto s0 = scripts().size();
  const auto r0 = requests().size();
  // The refused kinds are a double slash that would name a host, the reserved areas in either
  // case, relative and empty paths, a parent step, a backslash, and a full address even on the
  // application's own host.
  const std::vector<std::string> paths = {"//evil.example/x", "/api/me", "/API/me", "/auth/x", "/_next/x", "notizen",
                                         "", "/a/../b", "/a\\b", "https://" + host() + "/notizen"};
  for (const auto& path : paths) {
    navigate(path);
    EXPECT_FALSE(pending()) << path;
  }
  EXPECT_EQ(scripts().size(), s0);
  EXPECT_EQ(requests().size(), r0);
  // After the first load as well.
  load(app_url("/"));
  // Counted again because the load came in between. A refused path must have no effect in the
  // loaded state either, where a good one would run a script at once.
  const auto s1 = scripts().size();
  navigate("/api/me");
  EXPECT_EQ(scripts().size(), s1);
}

TEST_F(Nav, BeforeTheFirstLoadTheLatestTargetWinsAndTheStartPageIsTold) {
  const auto s0 = scripts().size();
  const auto r0 = requests().size();
  navigate("/notizen");
  navigate("/meetings?schnellaufnahme=1");
  EXPECT_EQ(pending(), "/meetings?schnellaufnahme=1");
  // Each call tells the start page its target, yet only the second stays pending. The start page
  // can act on the news while the application keeps the latest target for the first finished load.
  EXPECT_EQ(tail(scripts(), s0),
            (std::vector<std::string>{start_target("/notizen"), start_target("/meetings?schnellaufnahme=1")}));
  // The window is not brought forward while waiting.
  EXPECT_EQ(requests().size(), r0);
}

TEST_F(Nav, ATargetAlreadyOnScreenIsDropped) {
  // The target has a fragment and the loaded address has none. Path and query agree, and that is
  // enough to count as the same page.
  navigate("/meetings?schnellaufnahme=1#neu");
  const auto s0 = scripts().size();
  const auto r0 = requests().size();
  // The start page opened that page itself; the fragment is not compared.
  load(app_url("/meetings?schnellaufnahme=1"));
  EXPECT_TRUE(loaded());
  EXPECT_FALSE(pending());
  EXPECT_EQ(scripts().size(), s0);
  // Other window requests are allowed during a load, so only those that would bring the window
  // forward are ruled out.
  for (const auto& r : tail(requests(), r0)) EXPECT_TRUE(r != "show" && r != "focus") << r;
}

TEST_F(Nav, ATargetNotOnScreenIsAppliedAfterTheFirstLoad) {
  navigate("/notizen");
  // Replaces the first target, so the load below must lead to one script, not two.
  navigate("/aufgaben");
  const auto s0 = scripts().size();
  const auto r0 = requests().size();
  load(app_url("/"));
  EXPECT_TRUE(loaded());
  EXPECT_FALSE(pending());
  // The page loaded is "/", which differs from the target. The target is therefore sent through
  // the bridge and cleared, and the window comes forward.
  EXPECT_EQ(tail(scripts(), s0), std::vector<std::string>{bridge("/aufgaben")});
  EXPECT_EQ(tail(requests(), r0), (std::vector<std::string>{"show", "focus"}));
  // A later load finds nothing pending.
  const auto s1 = scripts().size();
  load(app_url("/notizen"));
  EXPECT_EQ(scripts().size(), s1);
}

TEST_F(Nav, AWaitingTargetIsNotHandedToAPageOfTheWebApplication) {
  // Only the address changes and no load is reported. The window already shows the web
  // application, but the first load does not count as finished, so the target has to wait without
  // a script.
  be().set_url("main", app_url("/"));
  const auto s0 = scripts().size();
  navigate("/notizen");
  EXPECT_EQ(pending(), "/notizen");
  EXPECT_EQ(scripts().size(), s0);
}

TEST_F(Nav, AfterTheLoadTheTargetIsNavigatedAndTheHiddenWindowComesForward) {
  load(app_url("/"));
  // The close button only hides the main window. It still exists afterwards and can be shown
  // again.
  be().close_button("main");
  ASSERT_FALSE(be().window("main")->visible);
  const auto s0 = scripts().size();
  const auto r0 = requests().size();
  navigate("/aufgaben");
  EXPECT_FALSE(pending());
  EXPECT_EQ(tail(scripts(), s0), std::vector<std::string>{bridge("/aufgaben")});
  EXPECT_EQ(tail(requests(), r0), (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(be().window("main")->visible);
}

TEST_F(Nav, TheOfflinePageGetsTheBridgeScriptOnceLoaded) {
  load(app_url("/"));
  // The loaded mark stays set after the first load, even when the window returns to a local page.
  // That is why the bridge script is expected here and not the one for the start page.
  be().set_url("main", "tamo://localhost/index.html?offline=1&to=%2Fnotizen");
  const auto s0 = scripts().size();
  navigate("/notizen");
  EXPECT_EQ(tail(scripts(), s0), std::vector<std::string>{bridge("/notizen")});
}

TEST_F(Nav, RememberedPage) {
  struct Case {
    std::string url;
    std::optional<std::string> remembered;  // none: the file is gone
  };
  const std::string old = "/alt";
  // Query and fragment are cut off before a page is remembered. The root, the sign-in pages and
  // the application's host on another port delete the file. Local pages and other hosts leave the
  // old entry as it was.
  const std::vector<Case> cases = {
      {app_url("/meetings"), "/meetings"},
      {app_url("/meetings/12?tab=2#x"), "/meetings/12"},
      {app_url("/"), std::nullopt},
      {app_url("/login"), std::nullopt},
      {app_url("/anmelden/x"), std::nullopt},
      {"https://" + host() + ":8443/meetings", std::nullopt},
      {"tamo://localhost/index.html", old},
      {"tamo://localhost/index.html?offline=1&to=%2Fmeetings", old},
      {"https://other.example/meetings", old},
  };
  // The test writes the file itself, so the directory must exist before the application has had a
  // reason to create it.
  std::filesystem::create_directories(data_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case has to start from the file written next and not from what the previous case left
    // in memory.
    apptest::reset_last_page_cache();
    ASSERT_TRUE(base::write_atomic(data_dir / "last-page.json", base::dump(base::json{{"path", old}})));
    be().set_url("main", c.url);
    apptest::on_main(handle, [h = handle] { app::remember_page(h); });
    EXPECT_EQ(last_page(), c.remembered);
  }
}

TEST_F(Nav, DeepLinks) {
  // The code has 43 characters and the token 32 hexadecimal ones. The case with 32 times 'x' has
  // the right length but the wrong characters, and no stop may follow from it.
  const std::string code(43, 'A');
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string link;
    std::optional<std::string> pending;
    std::vector<std::string> calls;
  };
  // An open link has its path decoded, so "%2Faufgaben" becomes "/aufgaben", and further
  // parameters are ignored, but a fragment refuses the link. A sign-in link is passed on whole,
  // whether it carries a code or an error, while a stop link passes on only its token.
  const std::vector<Case> cases = {
      {"revuriz://open?path=%2Faufgaben", "/aufgaben", {}},
      {"revuriz://open?path=/notizen&x=1", "/notizen", {}},
      {"revuriz://auth-callback?code=" + code, std::nullopt, {"auth revuriz://auth-callback?code=" + code}},
      {"revuriz://auth-callback?error=access_denied", std::nullopt,
       {"auth revuriz://auth-callback?error=access_denied"}},
      {"revuriz://aufnahme-beenden?t=" + token, std::nullopt, {"stop " + token}},
      {"revuriz://aufnahme-beenden?t=" + std::string(32, 'x'), std::nullopt, {}},
      {"revuriz://open?path=//evil.example", std::nullopt, {}},
      {"revuriz://open?path=/api/x", std::nullopt, {}},
      {"revuriz://unbekannt?path=/x", std::nullopt, {}},
      {"https://" + host() + "/notizen", std::nullopt, {}},
      {"revuriz://open?path=/notizen#frag", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // No page finishes loading in this test, so a target would stay pending into the next case. It
    // is cleared directly, under the lock of the state.
    apptest::on_main(handle, [h = handle] {
      auto st = h.try_state<app::NavState>();
      std::lock_guard lk(st->mu);
      st->pending.reset();
    });
    {
      // The inner block releases the lock before the link is handled. The recording services take
      // the same mutex, and holding it across on_main() would block both threads.
      std::lock_guard lk(mu);
      calls.clear();
    }
    apptest::on_main(handle, [h = handle, l = c.link] { app::handle_deep_link(h, l); });
    EXPECT_EQ(pending(), c.pending);
    EXPECT_EQ(seen(), c.calls);
  }
}

TEST_F(Nav, DeepLinksDeliveredWhileRunningReachTheGlue) {
  ASSERT_TRUE(shell::deep_link::deliver(handle, {"revuriz://open?path=%2Fmeetings"}));
  // Delivery does not promise that the link has been handled on return, so the test waits for the
  // target to appear.
  ASSERT_TRUE(apptest::eventually([&] { return pending() == std::optional<std::string>("/meetings"); }));
}

TEST_F(Nav, NotificationTaps) {
  // With the first load done, a target is navigated at once and shows up as a script instead of
  // waiting.
  load(app_url("/"));
  struct Case {
    std::string target;
    bool kept_updates;
    std::optional<std::string> bridge_path;  // none: no navigation
    std::vector<std::string> requests;
    std::vector<std::string> calls;
  };
  // A tap with a usable target gives two groups of requests: "show", "focus" from the navigation,
  // then "unminimize", "show", "focus" from bringing the main window forward. An unusable target
  // gives only the second group. The exact update target leaves the window alone and opens the
  // popover only if the update subsystem holds a handle. A path keeps its fragment, while a full
  // address loses it.
  const std::vector<Case> cases = {
      {"revuriz://update", false, std::nullopt, {}, {}},
      {"revuriz://update", true, std::nullopt, {}, {"popover"}},
      {"/meetings?id=1#teil", false, "/meetings?id=1#teil", {"show", "focus", "unminimize", "show", "focus"}, {}},
      {app_url("/notizen?a=1#frag"), false, "/notizen?a=1", {"show", "focus", "unminimize", "show", "focus"}, {}},
      {"https://other.example/x", false, std::nullopt, {"unminimize", "show", "focus"}, {}},
      {"/api/x", false, std::nullopt, {"unminimize", "show", "focus"}, {}},
      {"revuriz://update#x", false, std::nullopt, {"unminimize", "show", "focus"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Decides for this case whether the update subsystem appears to hold a handle.
    updates_kept = c.kept_updates;
    {
      std::lock_guard lk(mu);
      calls.clear();
    }
    const auto s0 = scripts().size();
    const auto r0 = requests().size();
    apptest::on_main(handle, [h = handle, t = c.target] { app::push_tap(h, t); });
    if (c.bridge_path) {
      EXPECT_EQ(tail(scripts(), s0), std::vector<std::string>{bridge(*c.bridge_path)});
    } else {
      EXPECT_EQ(scripts().size(), s0);
    }
    EXPECT_EQ(tail(requests(), r0), c.requests);
    EXPECT_EQ(seen(), c.calls);
  }
}

TEST_F(Nav, ShowMainShowsTheApplicationAndBringsTheWindowForward) {
  be().close_button("main");
  // Showing the application is counted apart from the window's own requests, because both are
  // needed after the window was hidden.
  const auto shows = be().application_shows();
  const auto r0 = requests().size();
  apptest::on_main(handle, [h = handle] { app::show_main(h); });
  EXPECT_EQ(be().application_shows(), shows + 1);
  EXPECT_EQ(tail(requests(), r0), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(Nav, OpenExternalHandsTheUrlToTheSystemFromAnyThread) {
  // The first call comes from the test's thread and the second from the main thread. Both must
  // have arrived, in this order, when the list is read, since nothing waits in between.
  app::open_external(handle, "https://other.example/page?q=1");
  apptest::on_main(handle, [h = handle] { app::open_external(h, "mailto:a@example.org"); });
  std::lock_guard lk(opened->mu);
  EXPECT_EQ(opened->urls, (std::vector<std::string>{"https://other.example/page?q=1", "mailto:a@example.org"}));
}

// ---- without the usual setup ------------------------------------------------------------

TEST(NavBare, WithoutNavStateTheScriptRunsAtOnce) {
  AppThread t(
      [] {
        shell::Builder b = app::assemble();
        // Replaces the usual setup by one that creates only the main window and registers no
        // navigation state. With nowhere to keep a target, navigate() has to run the bridge script
        // directly.
        b.setup = [](shell::AppHandle& h) -> std::expected<void, shell::Error> {
          shell::WindowOptions o;
          o.label = "main";
          o.content = shell::WindowContent::app("index.html");
          auto w = h.create_window(std::move(o));
          if (!w) return std::unexpected(w.error());
          return {};
        };
        return b;
      },
      apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  auto h = t.handle();
  const auto r0 = t.backend().window("main")->requests.size();
  // The reported load follows in the same step. Without a state it has nothing to apply, so the
  // script count below must stay at one.
  apptest::on_main(h, [h] {
    app::navigate(h, "/notizen");
    app::tamo_loaded(h, "https://" + base::endpoints().app_host + "/");
  });
  auto scripts = t.backend().scripts("main");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].script, bridge("/notizen"));
  auto req = t.backend().window("main")->requests;
  EXPECT_EQ(tail(req, r0), (std::vector<std::string>{"show", "focus"}));
}

TEST(NavBare, WithoutTheMainWindowATargetStillWaits) {
  // Declared before the application thread, so the services are restored only after that thread
  // has ended.
  apptest::ServicesGuard services_guard;
  // The update subsystem holds a handle: the tap on the update target still stops at the
  // missing window.
  auto popovers = std::make_shared<std::atomic<int>>(0);
  // The service is installed before the application exists, so it returns whatever this shared
  // slot holds. The real handle is put in once the application runs.
  std::shared_ptr<shell::AppHandle> kept = std::make_shared<shell::AppHandle>();
  app::services().updates_app = [kept]() -> std::optional<shell::AppHandle> { return *kept; };
  app::services().open_popover_soon = [popovers](const shell::AppHandle&) { ++*popovers; };
  AppThread t(
      [] {
        shell::Builder b = app::assemble();
        // The opposite of the previous test: the navigation state is registered, but no window is
        // created.
        b.setup = [](shell::AppHandle& h) -> std::expected<void, shell::Error> {
          (void)h.manage(std::make_shared<app::NavState>());
          return {};
        };
        return b;
      },
      apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  auto h = t.handle();
  *kept = h;
  // The calls run in one go on the main thread and must all cope with the missing window. The tap
  // on "/notizen" replaces "/aufgaben", and the tap on the update target leaves the pending one
  // untouched.
  auto p = apptest::on_main(h, [h] {
    app::navigate(h, "/aufgaben");
    app::remember_page(h);
    app::show_main(h);
    app::push_tap(h, "/notizen");
    app::push_tap(h, "revuriz://update");
    return app::pending_target(*h.try_state<app::NavState>());
  });
  EXPECT_EQ(p, "/notizen");
  EXPECT_TRUE(t.backend().window_labels().empty());
  // Here a handle was available, unlike in the first case of the tap test, so it is the missing
  // window that prevents the popover.
  EXPECT_EQ(popovers->load(), 0);
}
