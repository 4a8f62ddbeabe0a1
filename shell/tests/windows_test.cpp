// Windows and their web views through the application handle, and the navigation policy:
// the shell's delegate and the delegates that wrap it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support.hpp"

namespace shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::basic_context;
using testing::Log;

// ---- windows -----------------------------------------------------------------------------------

TEST(Windows, BuilderOptionsReachTheWebView) {
  // The test keeps its own reference to the backend it passes to build, so it can read back what
  // the application asked of it.
  auto backend = headless::make_backend();
  auto app = build(Builder{}, basic_context(), backend);
  ASSERT_TRUE(app.has_value());
  AppHandle h = app->handle();
  WindowOptions o = testing::main_window();
  o.content = WindowContent::app("index.html?to=%2Fmeetings");
  o.user_agent = "Mozilla/5.0 RevuRiz/2.1.0 (macos)";
  o.inner_size = Size{1280, 860};
  o.min_inner_size = Size{900, 600};
  o.center = true;
  auto w = h.create_window(o);
  ASSERT_TRUE(w.has_value()) << w.error().message;
  auto s = backend->window("main");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->url, "tamo://localhost/index.html?to=%2Fmeetings");
  EXPECT_EQ(s->title, "Tamo");
  EXPECT_EQ(s->user_agent, o.user_agent);
  EXPECT_EQ(s->inner_size->width, 1280);
  EXPECT_EQ(s->min_inner_size->height, 600);
  EXPECT_TRUE(s->centered);
  // An assertion rather than an expectation, because the next line indexes the first element.
  ASSERT_EQ(s->main_world_scripts.size(), 1u);
  EXPECT_EQ(s->main_world_scripts[0], bridge::page_api_script());
  EXPECT_EQ(s->relay_script, bridge::relay_script());
  EXPECT_EQ(w->url().value(), "tamo://localhost/index.html?to=%2Fmeetings");

  EXPECT_FALSE(h.create_window(testing::main_window("main")).has_value());  // label taken
  EXPECT_FALSE(h.create_window(testing::main_window("bad label")).has_value());
  EXPECT_FALSE(h.create_window(testing::main_window("")).has_value());
  // The label is valid and free, so the failure comes from the backend. The lookup that follows
  // checks that a failed creation leaves no entry behind.
  backend->fail_create_window(true);
  EXPECT_FALSE(h.create_window(testing::main_window("second")).has_value());
  EXPECT_FALSE(h.get_window("second").has_value());
}

TEST(Windows, RequestsFromOtherThreadsArePostedInOrder) {
  // Declared before the thread that uses it by reference, so it is destroyed after that thread's
  // object.
  std::promise<void> created;
  headless::AppThread t(
      [&] {
        Builder b;
        b.set_setup([&](AppHandle& app) -> std::expected<void, Error> {
          auto w = app.create_window(testing::main_window());
          // Signalled after the creation, so the window can be looked up as soon as the wait ends.
          // It is also signalled when creation failed, so the test fails instead of hanging.
          created.set_value();
          return w ? std::expected<void, Error>{} : std::unexpected(w.error());
        });
        return b;
      },
      basic_context());
  // Without this wait the lookup below could run before the setup has made the window.
  created.get_future().get();
  auto w = t.handle().get_window("main");
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->hide().has_value());
  EXPECT_TRUE(w->minimize().has_value());
  EXPECT_TRUE(w->unminimize().has_value());
  EXPECT_TRUE(w->show().has_value());
  EXPECT_TRUE(w->set_focus().has_value());
  // url() waits for the main thread, so every earlier request has been carried out.
  EXPECT_EQ(w->url().value(), "tamo://localhost/index.html");
  auto s = t.backend().window("main");
  // Compares the whole sequence, so a lost, repeated or reordered request fails. The flags below
  // are the end state: minimize followed by unminimize leaves minimized false.
  EXPECT_THAT(s->requests, ElementsAre("hide", "minimize", "unminimize", "show", "focus"));
  EXPECT_TRUE(s->visible);
  EXPECT_FALSE(s->minimized);
  EXPECT_TRUE(s->focused);
}

TEST(Windows, EvalHandsTheResultToItsCallbackOnTheMainThread) {
  std::promise<void> created;
  headless::AppThread t(
      [&] {
        Builder b;
        b.set_setup([&](AppHandle& app) -> std::expected<void, Error> {
          (void)app.create_window(testing::main_window());
          created.set_value();
          return {};
        });
        return b;
      },
      basic_context());
  created.get_future().get();
  auto w = *t.handle().get_window("main");
  // Carries the thread check and the value from the callback back to the test. An error becomes
  // JSON null through value_or, which then fails the comparison at the end.
  std::promise<std::pair<bool, base::json>> got;
  AppHandle h = t.handle();
  ASSERT_TRUE(w.eval("location.href", [&](std::expected<base::json, Error> v) {
                 got.set_value({h.is_main_thread(), v.value_or(nullptr)});
               }).has_value());
  ASSERT_TRUE(w.eval("1+1").has_value());
  // The scripts are requested from another thread, so the test waits until both are on record
  // before it indexes them.
  ASSERT_TRUE(t.backend().wait_for_scripts("main", 2));
  auto scripts = t.backend().scripts("main");
  EXPECT_TRUE(scripts[0].wants_result);
  EXPECT_FALSE(scripts[1].wants_result);
  // Scripts are numbered in the order of the eval calls: 0 has a callback, 1 has none. An answer
  // is accepted once, and just for a script that wants one; a second call of the callback would
  // make set_value throw.
  EXPECT_FALSE(t.backend().answer_script("main", 1, base::json(2)));  // no callback
  ASSERT_TRUE(t.backend().answer_script("main", 0, base::json("https://app.tamo.example/x")));
  EXPECT_FALSE(t.backend().answer_script("main", 0, base::json("again")));
  auto [on_main, value] = got.get_future().get();
  EXPECT_TRUE(on_main);
  EXPECT_EQ(value, "https://app.tamo.example/x");
}

TEST(Windows, AGoneWindowReleasesTheCallbacksOfItsUnansweredScripts) {
  auto backend = headless::make_backend();
  // A token for the callback's lifetime: the lambda's copy keeps the int alive, so the weak
  // pointer expires only when both that copy and the test's own are gone.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> seen = alive;
  {
    // The inner scope ends the application and its handles before the check, while the backend
    // outlives them and can still be asked for its record.
    auto app = build(Builder{}, basic_context(), backend);
    ASSERT_TRUE(app.has_value());
    AppHandle h = app->handle();
    auto w = h.create_window(testing::main_window());
    ASSERT_TRUE(w.has_value());
    // The callback holds a handle of the application: the window must not keep it.
    ASSERT_TRUE(w->eval("document.title", [h, alive](std::expected<base::json, Error>) {}).has_value());
    // Destroyed while the script is still unanswered; the late answer must then be refused.
    ASSERT_TRUE(w->destroy().has_value());
    EXPECT_FALSE(backend->answer_script("main", 0, base::json("late")));
    // The exit is requested before run, so run returns instead of blocking the test.
    h.exit(0);
    app->run();
  }
  // Drops the test's own reference last. If the callback had survived, its copy would still hold
  // the count at one.
  alive.reset();
  EXPECT_TRUE(seen.expired());
  ASSERT_EQ(backend->scripts("main").size(), 1u);  // still on record for the test
  EXPECT_FALSE(backend->scripts("main")[0].answered);
}

TEST(Windows, RequestsOnAGoneWindowOrAfterTheEndFail) {
  auto backend = headless::make_backend();
  auto app = build(Builder{}, basic_context(), backend);
  ASSERT_TRUE(app.has_value());
  AppHandle h = app->handle();
  auto w = h.create_window(testing::main_window());
  ASSERT_TRUE(w.has_value());
  // The first of two cases: this window goes while the application lives on. The window named
  // "again" is still open when the application ends.
  ASSERT_TRUE(w->destroy().has_value());
  EXPECT_FALSE(w->valid());
  EXPECT_FALSE(w->show().has_value());
  EXPECT_FALSE(w->url().has_value());
  auto w2 = h.create_window(testing::main_window("again"));
  ASSERT_TRUE(w2.has_value());
  h.exit(0);
  app->run();
  EXPECT_FALSE(w2->show().has_value());
  // url() needs an answer from the main thread, so after the end it has to return an error rather
  // than wait for a loop that has stopped.
  EXPECT_FALSE(w2->url().has_value());
}

// ---- navigation policy ---------------------------------------------------------------------------

TEST(Navigation, ShellDelegateAppliesTheWindowHandlers) {
  auto backend = headless::make_backend();
  auto app = build(Builder{}, basic_context(), backend);
  ASSERT_TRUE(app.has_value());
  Log log;
  WindowOptions o = testing::main_window();
  // Logs each consultation, so the log also shows which requests were decided without asking this
  // handler.
  o.on_navigation = [&](const std::string& url) {
    log.add("nav " + url);
    return url.starts_with("https://app.");
  };
  o.on_new_window = [&](const std::string& url, const WindowFeatures&) {
    log.add("new " + url);
    return NewWindowResponse::Deny;
  };
  ASSERT_TRUE(app->handle().create_window(o).has_value());
  using T = NavigationTarget;
  struct Case {
    NavigationAction action;
    PolicyDecision want;
  };
  std::vector<Case> cases = {
      {{"https://app.tamo.example/x", T::MainFrame}, PolicyDecision::Allow},
      {{"https://elsewhere.example/", T::MainFrame}, PolicyDecision::Cancel},
      {{"https://elsewhere.example/", T::UnknownFrame}, PolicyDecision::Cancel},
      {{"https://elsewhere.example/", T::SubFrame}, PolicyDecision::Allow},
      {{"https://app.tamo.example/y", T::NewWindow}, PolicyDecision::Cancel},
      {{"https://files.example/a.pdf", T::MainFrame, true}, PolicyDecision::Download},
  };
  // Six actions give four log lines. The main frame and the unknown frame ask on_navigation, and
  // the new window asks on_new_window. The sub-frame is allowed and the download is chosen without
  // asking either, although on_navigation would refuse both addresses.
  for (auto& c : cases) EXPECT_EQ(backend->navigation_action("main", c.action), c.want) << c.action.url;
  EXPECT_THAT(log.get(), ElementsAre("nav https://app.tamo.example/x", "nav https://elsewhere.example/",
                                     "nav https://elsewhere.example/", "new https://app.tamo.example/y"));
  // Both responses have status 200. The text/html one with a last flag of true is shown; the "x/y"
  // one with false becomes a download.
  EXPECT_EQ(backend->navigation_response("main", {"https://app.tamo.example/", true, "text/html", 200, true}),
            PolicyDecision::Allow);
  EXPECT_EQ(backend->navigation_response("main", {"https://app.tamo.example/f", true, "x/y", 200, false}),
            PolicyDecision::Download);
  EXPECT_EQ(backend->request_new_window("main", "https://x.example/"), NewWindowResponse::Deny);
  DownloadEvent d{DownloadEvent::Kind::Requested, "https://f.example/a", "/tmp/a", {}, false};
  EXPECT_TRUE(backend->download("main", d));  // no download handler: allowed
}

TEST(Navigation, AWrappingDelegateInterposesAndPassesOnTheRest) {
  auto backend = headless::make_backend();
  auto app = build(Builder{}, basic_context(), backend);
  ASSERT_TRUE(app.has_value());
  Log log;
  WindowOptions o = testing::main_window();
  o.on_navigation = [&](const std::string& url) {
    log.add("shell nav " + url);
    return true;
  };
  auto w = app->handle().create_window(o);
  ASSERT_TRUE(w.has_value());

  // Overrides three decisions and hands them to inner unless it settles them itself. Methods it
  // does not override keep the base class's behaviour.
  struct Guard final : NavigationDelegate {
    std::shared_ptr<NavigationDelegate> inner;
    Log* log;
    PolicyDecision decide_navigation(Window& win, const NavigationAction& a) override {
      // Returns without asking inner, so the shell's handler logs nothing. The shell's own
      // delegate allows sub-frames, so a Cancel can be traced to this line.
      if (a.target == NavigationTarget::SubFrame) return PolicyDecision::Cancel;
      // The exception must not reach the test: whoever calls the delegate has to turn it into
      // Cancel, which the "boom" action below expects.
      if (a.url == "boom") throw std::runtime_error("guard failed");
      return inner->decide_navigation(win, a);
    }
    PolicyDecision decide_response(Window& win, const NavigationResponse& r) override {
      return inner->decide_response(win, r);
    }
    void load_failed(Window& win, const LoadFailure& f) override {
      // Logged before passing on. The suffix appears just for a cancelled load, so the expected
      // line without it also checks that flag.
      log->add("failed " + f.failing_url + (f.cancelled ? " cancelled" : ""));
      inner->load_failed(win, f);
    }
  };
  auto g = std::make_shared<Guard>();
  // Has to be read before the replacement. Afterwards the window returns the guard itself, and a
  // guard whose inner is itself would recurse without end and keep itself alive.
  g->inner = w->navigation_delegate();
  g->log = &log;
  ASSERT_NE(g->inner, nullptr);
  ASSERT_TRUE(w->set_navigation_delegate(g));
  EXPECT_EQ(w->navigation_delegate(), g);

  EXPECT_EQ(backend->navigation_action("main", {"https://embed.example/", NavigationTarget::SubFrame}),
            PolicyDecision::Cancel);
  EXPECT_EQ(backend->navigation_action("main", {"https://app.tamo.example/", NavigationTarget::MainFrame}),
            PolicyDecision::Allow);
  EXPECT_EQ(backend->navigation_action("main", {"boom", NavigationTarget::MainFrame}), PolicyDecision::Cancel);
  backend->fail_load("main", LoadFailure{"https://app.tamo.example/x", LoadErrorDomain::Network, 2, false, true, ""});
  // Two lines from four calls: the sub-frame and "boom" stopped in the guard, the main frame
  // reached the shell's handler, and the failed load was logged by the guard.
  EXPECT_THAT(log.get(), ElementsAre("shell nav https://app.tamo.example/", "failed https://app.tamo.example/x"));

  // Off the main thread the delegate cannot be replaced.
  std::thread other([&] { EXPECT_FALSE(w->set_navigation_delegate(g)); });
  // The lambda uses w and g by reference, so it must finish before they go; destroying a thread
  // that is still joinable would also end the process.
  other.join();
}

TEST(Navigation, PageLoadHandlerSeesStartedAndFinished) {
  auto backend = headless::make_backend();
  auto app = build(Builder{}, basic_context(), backend);
  ASSERT_TRUE(app.has_value());
  Log log;
  WindowOptions o = testing::main_window();
  // An event other than Started is written as finished.
  o.on_page_load = [&](Window& w, const std::string& url, PageLoadEvent ev) {
    log.add(w.label() + (ev == PageLoadEvent::Started ? " started " : " finished ") + url);
  };
  ASSERT_TRUE(app->handle().create_window(o).has_value());
  backend->start_load("main", "https://app.tamo.example/meetings");
  // Takes no address, so the second line shows that the handler is given the address of the load
  // that was started. The exact match also shows that creating the window logged no load of its
  // own.
  backend->finish_load("main");
  EXPECT_THAT(log.get(), ElementsAre("main started https://app.tamo.example/meetings",
                                     "main finished https://app.tamo.example/meetings"));
}

}  // namespace
}  // namespace shell
