// The frame guard: its decisions as tables over main frame, sub-frame, new window,
// either frame and downloads, on the action and on the response stage; the offline
// page after a failed load; and the guard installed in front of window "main".
#include <gtest/gtest.h>

#include "app/frame_guard.hpp"
#include "window_fixture.hpp"

namespace app = tamo_app_lib;
namespace fg = tamo_app_lib::frame_guard;
using apptest::app_url;
using fg::Step;
using shell::NavigationTarget;
using shell::PolicyDecision;

namespace {

// Tests the guard in three layers. Tables first run its decision functions for actions, responses
// and failed loads, with no window involved. Then a guard object wraps a recording delegate, to
// show what is forwarded and what is answered on the spot. Last, the fixture sends the same kinds
// of events to window "main" of a running application and watches the policy answer, the URLs
// opened outside and the requests made to the view.
std::string embed_url() { return "https://" + base::endpoints().embed_hosts.at(0) + "/embed/1"; }

// Steps are compared as text so that a failure prints a readable word. A new Step needs its own
// case here: two values without one would both become "?" and compare as equal.
std::string step_name(Step s) {
  switch (s) {
    case Step::PassOn:
      return "pass-on";
    case Step::Cancel:
      return "cancel";
    case Step::CancelOpenExternal:
      return "cancel+open-external";
    case Step::CancelLoadInMain:
      return "cancel+load-in-main";
  }
  return "?";
}

// One row: a URL requested for a given kind of frame, and the step expected when a user gesture is
// present.
struct ActionCase {
  NavigationTarget target;
  std::string url;
  Step want;
};

TEST(FrameGuardDecisions, NavigationActionsByFrame) {
  const std::vector<ActionCase> cases = {
      // Main frame: the web application and the local start page load; links elsewhere
      // open outside; everything else is cancelled.
      {NavigationTarget::MainFrame, app_url("/"), Step::PassOn},
      {NavigationTarget::MainFrame, app_url("/meetings/1?a=b#c"), Step::PassOn},
      {NavigationTarget::MainFrame, "https://" + base::endpoints().app_host + ":443/x", Step::PassOn},
      {NavigationTarget::MainFrame, "tamo://localhost/index.html?offline=1", Step::PassOn},
      {NavigationTarget::MainFrame, "https://other.example/x", Step::CancelOpenExternal},
      {NavigationTarget::MainFrame, "https://" + base::endpoints().app_host + ":8443/", Step::CancelOpenExternal},
      {NavigationTarget::MainFrame, "http://" + base::endpoints().app_host + "/", Step::CancelOpenExternal},
      {NavigationTarget::MainFrame, "mailto:someone@other.example", Step::CancelOpenExternal},
      {NavigationTarget::MainFrame, "tel:+4930123456", Step::CancelOpenExternal},
      {NavigationTarget::MainFrame, embed_url(), Step::CancelOpenExternal},
      {NavigationTarget::MainFrame, "ftp://other.example/file", Step::Cancel},
      {NavigationTarget::MainFrame, "javascript:alert(1)", Step::Cancel},
      {NavigationTarget::MainFrame, "file:///etc/passwd", Step::Cancel},
      {NavigationTarget::MainFrame, "about:blank", Step::Cancel},
      {NavigationTarget::MainFrame, "", Step::Cancel},
      {NavigationTarget::MainFrame, "revuriz://open?path=%2Fx", Step::Cancel},
      // Sub-frames: the frame rule alone.
      {NavigationTarget::SubFrame, app_url("/embed"), Step::PassOn},
      {NavigationTarget::SubFrame, "about:blank", Step::PassOn},
      {NavigationTarget::SubFrame, "about:srcdoc", Step::PassOn},
      {NavigationTarget::SubFrame, embed_url(), Step::PassOn},
      {NavigationTarget::SubFrame, "blob:" + app_url("/0f1e2d3c"), Step::PassOn},
      {NavigationTarget::SubFrame, "https://other.example/", Step::Cancel},
      {NavigationTarget::SubFrame, "tamo://localhost/index.html", Step::Cancel},
      {NavigationTarget::SubFrame, "mailto:someone@other.example", Step::Cancel},
      {NavigationTarget::SubFrame, "", Step::Cancel},
      // New windows: the web application loads in the main view, outside links open
      // outside, the start page and the rest open nothing.
      {NavigationTarget::NewWindow, app_url("/aufgaben"), Step::CancelLoadInMain},
      {NavigationTarget::NewWindow, "https://other.example/", Step::CancelOpenExternal},
      {NavigationTarget::NewWindow, "mailto:someone@other.example", Step::CancelOpenExternal},
      {NavigationTarget::NewWindow, "tamo://localhost/index.html", Step::Cancel},
      {NavigationTarget::NewWindow, "ftp://other.example/", Step::Cancel},
      {NavigationTarget::NewWindow, "", Step::Cancel},
      // Either frame (the engine does not tell): what either rule lets load goes on.
      {NavigationTarget::UnknownFrame, app_url("/"), Step::PassOn},
      {NavigationTarget::UnknownFrame, "tamo://localhost/index.html", Step::PassOn},
      {NavigationTarget::UnknownFrame, "about:blank", Step::PassOn},
      {NavigationTarget::UnknownFrame, embed_url(), Step::PassOn},
      {NavigationTarget::UnknownFrame, "https://other.example/", Step::CancelOpenExternal},
      {NavigationTarget::UnknownFrame, "mailto:someone@other.example", Step::CancelOpenExternal},
      {NavigationTarget::UnknownFrame, "ftp://other.example/", Step::Cancel},
      {NavigationTarget::UnknownFrame, "", Step::Cancel},
  };
  for (const auto& c : cases) {
    // A fresh action for each row, so that no field carries over from the one before.
    shell::NavigationAction a;
    a.url = c.url;
    a.target = c.target;
    // The rows with an unknown frame and an outside link depend on this: without a gesture they
    // end in a plain cancel, as the next test shows.
    a.user_gesture = true;
    EXPECT_EQ(step_name(fg::action_step(a)), step_name(c.want)) << static_cast<int>(c.target) << " " << c.url;
  }
}

TEST(FrameGuardDecisions, EitherFrameWithoutAUserGestureOpensNothingOutside) {
  // A frame that loads a page elsewhere by itself is cancelled, not handed outside.
  for (const char* url : {"https://other.example/widget", "mailto:someone@other.example"}) {
    // The gesture flag is left at its default, which counts as no gesture.
    shell::NavigationAction a;
    a.url = url;
    a.target = NavigationTarget::UnknownFrame;
    EXPECT_EQ(step_name(fg::action_step(a)), "cancel") << url;
  }
  // Known frames follow their rule with or without a gesture.
  shell::NavigationAction main;
  main.url = "https://other.example/";
  EXPECT_EQ(step_name(fg::action_step(main)), "cancel+open-external");
  shell::NavigationAction fresh;
  fresh.url = app_url("/");
  fresh.target = NavigationTarget::UnknownFrame;
  // The gesture matters only for handing a link outside; a page that either frame rule admits
  // still loads.
  EXPECT_EQ(step_name(fg::action_step(fresh)), "pass-on");
}

TEST(FrameGuardDecisions, DownloadsAreNeverDecidedHere) {
  // All 16 pairs of target and URL pass on, even the empty and the ftp URL that are cancelled as
  // ordinary navigations. The download flag must therefore be looked at before the frame rules.
  for (auto target : {NavigationTarget::MainFrame, NavigationTarget::SubFrame, NavigationTarget::NewWindow,
                      NavigationTarget::UnknownFrame}) {
    for (const std::string& url : {app_url("/x.pdf"), std::string("https://other.example/x.zip"),
                                  std::string("ftp://other.example/x"), std::string("")}) {
      shell::NavigationAction a;
      a.url = url;
      a.target = target;
      a.is_download = true;
      EXPECT_EQ(step_name(fg::action_step(a)), "pass-on") << url;
    }
  }
}

TEST(FrameGuardDecisions, ResponsesByTheMainFrameFlag) {
  // A response carries neither a gesture nor a new-window target, so the main-frame flag alone
  // chooses between the two frame rules.
  struct Case {
    bool main_frame;
    std::string url;
    bool can_show;
    Step want;
  };
  // The embed host shows the difference between the rules: it passes in a sub-frame but is sent
  // outside from the main frame. The start page is the reverse, passing in the main frame and
  // cancelled in a sub-frame.
  const std::vector<Case> cases = {
      {true, app_url("/"), true, Step::PassOn},
      {true, "tamo://localhost/index.html", true, Step::PassOn},
      {true, embed_url(), true, Step::CancelOpenExternal},
      {true, "https://other.example/", true, Step::CancelOpenExternal},
      {true, "about:blank", true, Step::Cancel},
      {true, "blob:" + app_url("/0f1e"), true, Step::Cancel},
      {false, app_url("/frame"), true, Step::PassOn},
      {false, embed_url(), true, Step::PassOn},
      {false, "about:srcdoc", true, Step::PassOn},
      {false, "tamo://localhost/index.html", true, Step::Cancel},
      {false, "https://other.example/", true, Step::Cancel},
      // A response the engine cannot show is a download.
      {true, "https://other.example/x.zip", false, Step::PassOn},
      {false, "https://other.example/x.zip", false, Step::PassOn},
  };
  for (const auto& c : cases) {
    shell::NavigationResponse r;
    r.url = c.url;
    r.main_frame = c.main_frame;
    r.can_show = c.can_show;
    EXPECT_EQ(step_name(fg::response_step(r)), step_name(c.want)) << c.main_frame << " " << c.url;
  }
}

TEST(FrameGuardDecisions, OfflinePageAfterAFailedLoad) {
  // One failed load. An empty want means that the failure leads to no offline page.
  struct Case {
    shell::LoadErrorDomain domain;
    bool cancelled;
    std::string failing;
    std::string current;
    std::optional<std::string> want;
  };
  using D = shell::LoadErrorDomain;
  const std::string offline = "tamo://localhost/index.html?offline=1";
  // In the first row the fragment is dropped and the rest is percent-encoded as one query value:
  // "/meetings?id=3" becomes "%2Fmeetings%3Fid%3D3". The root path adds no "to" at all. The
  // current URL is used only when the failing URL is empty.
  const std::vector<Case> cases = {
      {D::Network, false, app_url("/meetings?id=3#neu"), "", offline + "&to=%2Fmeetings%3Fid%3D3"},
      {D::Network, false, app_url("/notizen"), "", offline + "&to=%2Fnotizen"},
      {D::Network, false, app_url("/"), "", offline},
      {D::Network, false, app_url("/api/x"), "", offline},  // not a return target
      {D::Network, false, "", app_url("/aufgaben"), offline + "&to=%2Faufgaben"},
      {D::Network, false, "", "", std::nullopt},
      {D::Network, true, app_url("/notizen"), "", std::nullopt},
      {D::Policy, false, app_url("/notizen"), "", std::nullopt},
      {D::Other, false, app_url("/notizen"), "", std::nullopt},
      {D::Network, false, "https://other.example/", "", std::nullopt},
      {D::Network, false, "tamo://localhost/index.html", "", std::nullopt},
      {D::Network, false, "https://" + base::endpoints().app_host + ":8443/x", "", std::nullopt},
  };
  for (const auto& c : cases) {
    shell::LoadFailure f;
    f.domain = c.domain;
    f.cancelled = c.cancelled;
    f.failing_url = c.failing;
    EXPECT_EQ(fg::offline_target(f, c.current), c.want) << c.failing << " | " << c.current;
  }
}

// A wrapped delegate that records what reaches it.
class Recorder final : public shell::NavigationDelegate {
 public:
  // Each override adds its kind and URL to the one list, so the list also shows the order in which
  // the calls arrived.
  PolicyDecision decide_navigation(shell::Window&, const shell::NavigationAction& a) override {
    seen.push_back("action " + a.url);
    return PolicyDecision::Allow;
  }
  // Answers Download, not Allow, so that a forwarded answer can be told from an Allow the guard
  // might give by itself.
  PolicyDecision decide_response(shell::Window&, const shell::NavigationResponse& r) override {
    seen.push_back("response " + r.url);
    return PolicyDecision::Download;
  }
  void load_failed(shell::Window&, const shell::LoadFailure& f) override { seen.push_back("failed " + f.failing_url); }
  std::vector<std::string> seen;
};

TEST(FrameGuardDelegate, PassesOnUnchangedAndCancelsOnItsOwn) {
  auto inner = std::make_shared<Recorder>();
  std::vector<std::string> opened;
  // The callable holds a reference to opened, which is declared before the guard and so outlives
  // it.
  fg::TamoFrameGuard guard(inner, [&](const std::string& url) { opened.push_back(url); });
  // An empty window is enough here: none of the URLs below leads to the load-in-main step or to
  // the offline page, the two outcomes that navigate a view.
  shell::Window none;

  shell::NavigationAction a;
  a.url = app_url("/x");
  EXPECT_EQ(guard.decide_navigation(none, a), PolicyDecision::Allow);  // the wrapped delegate's answer
  a.url = "https://other.example/y";
  EXPECT_EQ(guard.decide_navigation(none, a), PolicyDecision::Cancel);
  a.url = "ftp://other.example/";
  EXPECT_EQ(guard.decide_navigation(none, a), PolicyDecision::Cancel);
  // The action object is reused, so its target stays NewWindow from here on.
  a.target = NavigationTarget::NewWindow;
  a.url = "mailto:a@other.example";
  EXPECT_EQ(guard.decide_navigation(none, a), PolicyDecision::Cancel);

  shell::NavigationResponse r;
  r.url = app_url("/x");
  // Download is the recorder's answer, handed back unchanged by the guard.
  EXPECT_EQ(guard.decide_response(none, r), PolicyDecision::Download);
  r.main_frame = false;
  r.url = "https://other.example/frame";
  EXPECT_EQ(guard.decide_response(none, r), PolicyDecision::Cancel);

  shell::LoadFailure f;
  // A page elsewhere has no offline page, yet the wrapped delegate must still hear of the failure.
  f.failing_url = "https://other.example/";
  guard.load_failed(none, f);

  // One action, one response and one failure reached the wrapped delegate; what the guard
  // cancelled did not.
  EXPECT_EQ(inner->seen, (std::vector<std::string>{"action " + app_url("/x"), "response " + app_url("/x"),
                                                   "failed https://other.example/"}));
  // The ftp URL was cancelled as well but is not in the list, because only links meant for outside
  // reach the callable.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://other.example/y", "mailto:a@other.example"}));
}

TEST(FrameGuardDelegate, AThrowingCallableStillCancels) {
  // The exception must stay inside decide_navigation. If it escaped, the caller would get no
  // policy answer and the test would fail.
  fg::TamoFrameGuard guard(std::make_shared<Recorder>(), [](const std::string&) { throw std::runtime_error("x"); });
  shell::Window none;
  shell::NavigationAction a;
  a.url = "https://other.example/";
  EXPECT_EQ(guard.decide_navigation(none, a), PolicyDecision::Cancel);
}

// ---- installed in front of window "main" ------------------------------------------------------

class FrameGuard : public apptest::MainWindowApp {
 protected:
  // The gesture defaults to true here, the opposite of a plain NavigationAction. Pass false for a
  // frame that navigates by itself.
  PolicyDecision action(std::string url, NavigationTarget target, bool download = false, bool gesture = true) {
    shell::NavigationAction a;
    a.url = std::move(url);
    a.target = target;
    a.is_download = download;
    a.user_gesture = gesture;
    return be().navigation_action("main", a);
  }
  // With can_show set to false the response counts as a download.
  PolicyDecision response(std::string url, bool main_frame, bool can_show = true) {
    shell::NavigationResponse r;
    r.url = std::move(url);
    r.main_frame = main_frame;
    r.can_show = can_show;
    return be().navigation_response("main", r);
  }
  // The defaults describe the one kind of failure that may bring up the offline page: a network
  // error that was not a cancellation.
  void fail(std::string url, shell::LoadErrorDomain domain = shell::LoadErrorDomain::Network, bool cancelled = false) {
    shell::LoadFailure f;
    f.failing_url = std::move(url);
    f.domain = domain;
    f.cancelled = cancelled;
    be().fail_load("main", f);
  }
};

TEST_F(FrameGuard, StandsInFrontOfTheShellsDelegate) {
  // The delegate is read on the main thread, the thread on which the guard is installed as well.
  const bool guarded = apptest::on_main(handle, [h = handle] {
    auto d = h.get_window("main")->navigation_delegate();
    auto g = std::dynamic_pointer_cast<fg::TamoFrameGuard>(d);
    // Exactly one layer: the delegate is a guard, it wraps something, and what it wraps is not
    // another guard. A second installation on top of the first would fail here.
    return g && g->wrapped() && !std::dynamic_pointer_cast<fg::TamoFrameGuard>(g->wrapped());
  });
  EXPECT_TRUE(guarded);
}

TEST_F(FrameGuard, MainFrameNavigations) {
  EXPECT_EQ(action(app_url("/notizen"), NavigationTarget::MainFrame), PolicyDecision::Allow);
  EXPECT_EQ(action("tamo://localhost/index.html", NavigationTarget::MainFrame), PolicyDecision::Allow);
  EXPECT_EQ(action("https://other.example/page", NavigationTarget::MainFrame), PolicyDecision::Cancel);
  EXPECT_EQ(action("mailto:someone@other.example", NavigationTarget::MainFrame), PolicyDecision::Cancel);
  EXPECT_EQ(action("ftp://other.example/", NavigationTarget::MainFrame), PolicyDecision::Cancel);
  // Opened once each, by the guard alone; the unknown scheme is not opened.
  EXPECT_EQ(opened->get(), (std::vector<std::string>{"https://other.example/page", "mailto:someone@other.example"}));
  // Asking for a decision does not move the view, not even when the answer is Allow, so the start
  // page is still there.
  EXPECT_EQ(main().url, "tamo://localhost/index.html");
}

TEST_F(FrameGuard, SubFrameAndEitherFrameNavigations) {
  EXPECT_EQ(action(embed_url(), NavigationTarget::SubFrame), PolicyDecision::Allow);
  EXPECT_EQ(action("about:srcdoc", NavigationTarget::SubFrame), PolicyDecision::Allow);
  EXPECT_EQ(action("https://other.example/", NavigationTarget::SubFrame), PolicyDecision::Cancel);
  EXPECT_EQ(action("tamo://localhost/index.html", NavigationTarget::SubFrame), PolicyDecision::Cancel);
  // A sub-frame's outside link is cancelled without being opened, so a frame cannot launch
  // anything through its own navigation.
  EXPECT_TRUE(opened->get().empty());
  EXPECT_EQ(action(app_url("/"), NavigationTarget::UnknownFrame), PolicyDecision::Allow);
  EXPECT_EQ(action(embed_url(), NavigationTarget::UnknownFrame), PolicyDecision::Allow);
  // The two trailing arguments mean no download and no gesture. The same kind of link with a
  // gesture, two checks further down, is opened.
  EXPECT_EQ(action("https://other.example/frame", NavigationTarget::UnknownFrame, false, false), PolicyDecision::Cancel);
  EXPECT_TRUE(opened->get().empty());
  EXPECT_EQ(action("https://other.example/", NavigationTarget::UnknownFrame), PolicyDecision::Cancel);
  EXPECT_EQ(opened->get(), std::vector<std::string>{"https://other.example/"});
}

TEST_F(FrameGuard, NewWindowRequestsNeverOpenAWindow) {
  // Marks how many requests there were before the test's own actions; tail() then returns those
  // added since.
  const auto r0 = requests().size();
  // Cancel refers to the new window only. The guard itself then has the main view load the URL,
  // which the next check sees as a navigate request.
  EXPECT_EQ(action(app_url("/aufgaben"), NavigationTarget::NewWindow), PolicyDecision::Cancel);
  EXPECT_EQ(apptest::tail(requests(), r0), std::vector<std::string>{"navigate " + app_url("/aufgaben")});
  EXPECT_EQ(action("https://other.example/", NavigationTarget::NewWindow), PolicyDecision::Cancel);
  EXPECT_EQ(action("tamo://localhost/index.html", NavigationTarget::NewWindow), PolicyDecision::Cancel);
  // Still the single request from above: the outside link and the start page add none.
  EXPECT_EQ(apptest::tail(requests(), r0).size(), 1u);
  EXPECT_EQ(opened->get(), std::vector<std::string>{"https://other.example/"});
  EXPECT_EQ(be().window_labels(), std::vector<std::string>{"main"});
}

TEST_F(FrameGuard, DownloadsGoToTheShellUnchanged) {
  // The first URL would be opened outside as an ordinary main-frame navigation. As a download it
  // gets the shell delegate's answer and opens nothing.
  EXPECT_EQ(action("https://other.example/x.zip", NavigationTarget::MainFrame, true), PolicyDecision::Download);
  EXPECT_EQ(action(app_url("/x.pdf"), NavigationTarget::UnknownFrame, true), PolicyDecision::Download);
  EXPECT_EQ(response("https://other.example/x.zip", true, false), PolicyDecision::Download);
  EXPECT_TRUE(opened->get().empty());
}

TEST_F(FrameGuard, ResponsesOfTheWrongFrameAreCancelled) {
  EXPECT_EQ(response(app_url("/"), true), PolicyDecision::Allow);
  EXPECT_EQ(response(embed_url(), false), PolicyDecision::Allow);
  // The sub-frame is cancelled silently, whereas the embed page in the main frame, tried last, is
  // cancelled and opened outside.
  EXPECT_EQ(response("https://other.example/", false), PolicyDecision::Cancel);
  EXPECT_TRUE(opened->get().empty());
  EXPECT_EQ(response(embed_url(), true), PolicyDecision::Cancel);
  EXPECT_EQ(opened->get(), std::vector<std::string>{embed_url()});
}

TEST_F(FrameGuard, AFailedLoadOfTheWebApplicationShowsTheOfflinePage) {
  const auto r0 = requests().size();
  fail(app_url("/meetings?id=3"));
  // The path and query travel in "to", so the page that failed is still known on the offline page.
  EXPECT_EQ(main().url, "tamo://localhost/index.html?offline=1&to=%2Fmeetings%3Fid%3D3");
  fail(app_url("/"));
  EXPECT_EQ(main().url, "tamo://localhost/index.html?offline=1");
  // Without a failing URL the page's current URL counts.
  be().set_url("main", app_url("/notizen"));
  // The URL set just before is needed: after the previous failure the view shows the offline page,
  // which is no page of the web application to return to.
  fail("");
  EXPECT_EQ(main().url, "tamo://localhost/index.html?offline=1&to=%2Fnotizen");
  // Three failures, three requests: each brings up the offline page exactly once.
  EXPECT_EQ(apptest::tail(requests(), r0).size(), 3u);
}

TEST_F(FrameGuard, OtherFailuresChangeNothing) {
  // Puts the view on a page that would have an offline target, so that a wrong fallback to the
  // current URL would become visible.
  be().set_url("main", app_url("/notizen"));
  const auto r0 = requests().size();
  // The first three calls use a URL that qualifies and vary only the cancelled flag or the domain;
  // the last two use a plain network error with a URL that does not qualify.
  fail(app_url("/notizen"), shell::LoadErrorDomain::Network, true);
  fail(app_url("/notizen"), shell::LoadErrorDomain::Policy);
  fail(app_url("/notizen"), shell::LoadErrorDomain::Other);
  // A failing URL that belongs elsewhere is not replaced by the current one; only an empty URL is.
  fail("https://other.example/");
  fail("tamo://localhost/index.html");
  EXPECT_EQ(apptest::tail(requests(), r0), std::vector<std::string>{});
  EXPECT_EQ(main().url, app_url("/notizen"));
}

TEST_F(FrameGuard, InstallingOffTheMainThreadLeavesTheWindowAlone) {
  // The handle is fetched here and install is called directly from the test's own thread, which is
  // not the application's main thread.
  auto window = *handle.get_window("main");
  const auto before = apptest::on_main(handle, [window] { return window.navigation_delegate(); });
  testing::internal::CaptureStderr();
  fg::install(window, [](const std::string&) {});
  const std::string err = testing::internal::GetCapturedStderr();
  // Compares the whole captured output, so anything else written to stderr in between fails the
  // test too.
  EXPECT_EQ(err, "[tamo] guard: not on the main thread, not installed\n");
  // The very same delegate object must still be in place, not merely one of the same type.
  EXPECT_EQ(apptest::on_main(handle, [window] { return window.navigation_delegate(); }), before);
}

TEST_F(FrameGuard, AWindowThatIsGoneGetsNoGuard) {
  auto window = *handle.get_window("main");
  // The handle taken above outlives the window it names. Destroying the window first is what makes
  // the installation below fail.
  apptest::on_main(handle, [window] { (void)window.destroy(); });
  testing::internal::CaptureStderr();
  // Runs on the main thread, so the thread check cannot be the reason for the refusal.
  apptest::on_main(handle, [window] { fg::install(window, [](const std::string&) {}); });
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the prefix is compared, which leaves the wording of the reason open.
  EXPECT_NE(err.find("[tamo] guard: "), std::string::npos);
}

}  // namespace
