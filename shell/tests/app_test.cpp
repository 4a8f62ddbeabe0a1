// The application's build and run orders, main-thread posting, managed state, run and
// window events, and the fatal start-up paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <thread>

#include "support.hpp"

namespace shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::basic_context;
using testing::Log;

Plugin logging_plugin(const std::string& name, Log& log, bool fail = false) {
  Plugin p;
  p.name = name;
  p.setup = [name, &log, fail](AppHandle& app, const base::json&) -> std::expected<void, Error> {
    log.add("hook " + name + (app.get_window("main") ? " window" : "") + (app.menu() ? " menu" : ""));
    if (fail) return std::unexpected(Error{"no disk"});
    return {};
  };
  return p;
}

Builder ordered_builder(Log& log, int failing_hook = -1) {
  Builder b;
  b.set_menu([&log](AppHandle&) -> std::expected<Menu, Error> {
    log.add("menu");
    return Menu{{menu::submenu("Tamo", {menu::item("einstellungen", "Settings", "CmdOrCtrl+,")})}};
  });
  for (int i = 0; i < 4; ++i) b.plugin(logging_plugin("p" + std::to_string(i), log, i == failing_hook));
  b.set_setup([&log](AppHandle&) -> std::expected<void, Error> {
    log.add("setup");
    return {};
  });
  b.args = std::vector<std::string>{"tamo"};
  return b;
}

TEST(Build, MenuComesBeforeEveryHookAndHooksRunInRegistrationOrder) {
  Log log;
  auto backend = headless::make_backend();
  auto app = build(ordered_builder(log), basic_context(), backend);
  ASSERT_TRUE(app.has_value()) << app.error().message;
  EXPECT_THAT(log.get(), ElementsAre("menu", "hook p0 menu", "hook p1 menu", "hook p2 menu", "hook p3 menu"));
  ASSERT_TRUE(backend->menu().has_value());
  EXPECT_EQ(backend->menu()->items.at(0).text, "Tamo");
  EXPECT_TRUE(backend->window_labels().empty());  // no window before the setup routine
}

TEST(Build, FailingHookStopsTheLaterHooksAndTheSetupRoutine) {
  Log log;
  auto backend = headless::make_backend();
  auto app = build(ordered_builder(log, 2), basic_context(), backend);
  ASSERT_FALSE(app.has_value());
  EXPECT_THAT(app.error().message, HasSubstr("\"p2\""));
  EXPECT_THAT(app.error().message, HasSubstr("no disk"));
  EXPECT_THAT(log.get(), ElementsAre("menu", "hook p0 menu", "hook p1 menu", "hook p2 menu"));
}

TEST(Build, ThrowingHookFailsTheBuildLikeAnError) {
  Builder b;
  Plugin p;
  p.name = "thrower";
  p.setup = [](AppHandle&, const base::json&) -> std::expected<void, Error> { throw std::runtime_error("boom"); };
  b.plugin(std::move(p));
  b.args = std::vector<std::string>{"tamo"};
  auto app = build(std::move(b), basic_context(), headless::make_backend());
  ASSERT_FALSE(app.has_value());
  EXPECT_THAT(app.error().message, HasSubstr("boom"));
}

TEST(Build, FailingMenuBuilderStopsBeforeAnyHook) {
  Log log;
  Builder b = ordered_builder(log);
  b.set_menu([&log](AppHandle&) -> std::expected<Menu, Error> {
    log.add("menu");
    return std::unexpected(Error{"no labels"});
  });
  auto app = build(std::move(b), basic_context(), headless::make_backend());
  ASSERT_FALSE(app.has_value());
  EXPECT_THAT(app.error().message, HasSubstr("no labels"));
  EXPECT_THAT(log.get(), ElementsAre("menu"));
}

TEST(Build, MenuThatCannotBeInstalledFailsTheBuild) {
  struct Case {
    const char* name;
    Menu menu;
    bool backend_fails;
  };
  std::vector<Case> cases = {
      {"bad accelerator", Menu{{menu::submenu("File", {menu::item("x", "X", "Hyper+Q")})}}, false},
      {"item at top level", Menu{{menu::item("x", "X")}}, false},
      {"item without id", Menu{{menu::submenu("File", {menu::item("", "X")})}}, false},
      {"backend refuses", Menu{{menu::submenu("File", {menu::item("x", "X")})}}, true},
  };
  for (auto& c : cases) {
    Log log;
    Builder b = ordered_builder(log);
    b.set_menu([m = c.menu](AppHandle&) -> std::expected<Menu, Error> { return m; });
    auto backend = headless::make_backend();
    backend->fail_set_menu(c.backend_fails);
    auto app = build(std::move(b), basic_context(), backend);
    EXPECT_FALSE(app.has_value()) << c.name;
    EXPECT_TRUE(log.get().empty()) << c.name;
  }
}

TEST(Build, EventLoopThatCannotBeCreatedFailsTheBuild) {
  Log log;
  auto backend = headless::make_backend();
  backend->fail_init(true);
  auto app = build(ordered_builder(log), basic_context(), backend);
  ASSERT_FALSE(app.has_value());
  EXPECT_THAT(app.error().message, HasSubstr("event loop"));
  EXPECT_TRUE(log.get().empty());
}

TEST(Build, PluginNamesAreUnique) {
  Log log;
  Builder b;
  b.plugin(logging_plugin("same", log)).plugin(logging_plugin("same", log));
  auto app = build(std::move(b), basic_context(), headless::make_backend());
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(log.get().empty());
  Builder c;
  c.plugin(logging_plugin("event", log));  // the shell's own event facility
  EXPECT_FALSE(build(std::move(c), basic_context(), headless::make_backend()).has_value());
}

TEST(Build, HooksReceiveTheirSectionOfThePluginSettings) {
  base::json seen_a, seen_b;
  Builder b;
  Plugin a;
  a.name = "deep-link";
  a.setup = [&](AppHandle&, const base::json& c) -> std::expected<void, Error> {
    seen_a = c;
    return {};
  };
  Plugin n;
  n.name = "other";
  n.setup = [&](AppHandle&, const base::json& c) -> std::expected<void, Error> {
    seen_b = c;
    return {};
  };
  b.plugin(std::move(a)).plugin(std::move(n));
  auto ctx = basic_context();
  ctx.config.plugins = {{"deep-link", {{"desktop", {{"schemes", {"revuriz"}}}}}}};
  ASSERT_TRUE(build(std::move(b), std::move(ctx), headless::make_backend()).has_value());
  EXPECT_EQ(seen_a["desktop"]["schemes"][0], "revuriz");
  EXPECT_TRUE(seen_b.is_null());
}

// ---- run order -------------------------------------------------------------------------

TEST(Run, SetupRunsOnceOnTheMainThreadBeforeReadyAndExitComesLast) {
  Log log;
  std::thread::id main_id, setup_id;
  headless::AppThread t(
      [&] {
        main_id = std::this_thread::get_id();
        Builder b = ordered_builder(log);
        b.set_setup([&](AppHandle& app) -> std::expected<void, Error> {
          setup_id = std::this_thread::get_id();
          log.add(app.is_main_thread() ? "setup main" : "setup other");
          return {};
        });
        return b;
      },
      basic_context(), [&](AppHandle&, const RunEvent& ev) {
        if (std::holds_alternative<Ready>(ev.kind)) log.add("ready");
        if (std::holds_alternative<Exit>(ev.kind)) log.add("exit");
        if (std::holds_alternative<ExitRequested>(ev.kind)) log.add("exit requested");
      });
  ASSERT_TRUE(t.built().has_value());
  ASSERT_TRUE(log.wait_for(7));
  t.handle().exit(0);
  RunResult r = t.wait_for_exit();
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.restart);
  EXPECT_EQ(main_id, setup_id);
  EXPECT_THAT(log.get(), ElementsAre("menu", "hook p0 menu", "hook p1 menu", "hook p2 menu", "hook p3 menu",
                                     "setup main", "ready", "exit requested", "exit"));
}

TEST(Run, FailingSetupReportsAndEndsWithTheFatalCode) {
  ::testing::internal::CaptureStderr();
  Log log;
  headless::AppThread t(
      [&] {
        Builder b;
        b.set_setup([](AppHandle&) -> std::expected<void, Error> { return std::unexpected(Error{"no window"}); });
        return b;
      },
      basic_context(), [&](AppHandle&, const RunEvent& ev) {
        if (std::holds_alternative<Ready>(ev.kind)) log.add("ready");
      });
  RunResult r = t.wait_for_exit();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, kFatalExitCode);
  EXPECT_THAT(err, HasSubstr("Failed to setup app: no window"));
  EXPECT_TRUE(log.get().empty());
}

TEST(Run, ExitCodeAndRestartAreReported) {
  headless::AppThread a([] { return Builder{}; }, basic_context());
  a.handle().exit(7);
  EXPECT_EQ(a.wait_for_exit().code, 7);

  headless::AppThread b([] { return Builder{}; }, basic_context());
  ASSERT_TRUE(b.backend().wait_until_running());
  b.handle().restart();
  RunResult r = b.wait_for_exit();
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.restart);
}

TEST(Run, PreventedExitKeepsTheLoopRunning) {
  std::atomic<int> requests{0};
  headless::AppThread t([] { return Builder{}; }, basic_context(), [&](AppHandle&, const RunEvent& ev) {
    if (auto* e = std::get_if<ExitRequested>(&ev.kind)) {
      if (requests++ == 0) e->prevent_exit();
    }
  });
  ASSERT_TRUE(t.backend().wait_until_running());
  t.handle().exit(3);
  // The loop still answers: a posted closure runs.
  std::promise<void> ran;
  ASSERT_TRUE(t.handle().run_on_main_thread([&] { ran.set_value(); }).has_value());
  ran.get_future().get();
  EXPECT_FALSE(t.wait_for_exit_for(std::chrono::milliseconds(0)).has_value());
  t.handle().exit(4);
  EXPECT_EQ(t.wait_for_exit().code, 4);
  EXPECT_EQ(requests.load(), 2);
}

TEST(Run, QuitRequestAsksTheTerminateGuardFirst) {
  std::atomic<int> asked{0};
  std::atomic<TerminateReply> reply{TerminateReply::Cancel};
  std::atomic<bool> second_installed{true};
  headless::AppThread t(
      [&] {
        Builder b;
        b.set_setup([&](AppHandle& app) -> std::expected<void, Error> {
          app.set_terminate_guard([&] {
            ++asked;
            return reply.load();
          });
          second_installed = app.set_terminate_guard([] { return TerminateReply::Now; });
          return {};
        });
        return b;
      },
      basic_context());
  ASSERT_TRUE(t.backend().wait_until_running());
  EXPECT_FALSE(second_installed.load());  // an installed guard is never replaced
  t.backend().request_quit();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(t.wait_for_exit_for(std::chrono::milliseconds(0)).has_value());
  reply = TerminateReply::Now;
  t.backend().activate_standard(StandardItem::Quit);
  EXPECT_EQ(t.wait_for_exit().code, 0);
  EXPECT_EQ(asked.load(), 2);
}

TEST(Run, ReopenMenuAndWindowEventsReachTheirHandlers) {
  Log log;
  headless::AppThread t(
      [&] {
        Builder b;
        b.on_menu_event([&](AppHandle&, const MenuEvent& e) { log.add("menu1 " + e.id); });
        b.on_menu_event([&](AppHandle&, const MenuEvent& e) { log.add("menu2 " + e.id); });
        b.on_window_event([&](Window& w, const WindowEvent& e) {
          if (auto* c = std::get_if<CloseRequested>(&e)) {
            log.add("close " + w.label());
            if (w.label() == "main") {
              c->prevent_close();
              (void)w.hide();
            }
          } else if (auto* f = std::get_if<Focused>(&e)) {
            log.add(std::string(f->focused ? "focus " : "blur ") + w.label());
          } else if (std::holds_alternative<Destroyed>(e)) {
            log.add("destroyed " + w.label());
          }
        });
        b.set_setup([](AppHandle& app) -> std::expected<void, Error> {
          if (auto w = app.create_window(testing::main_window("main")); !w) return std::unexpected(w.error());
          if (auto w = app.create_window(testing::main_window("other")); !w) return std::unexpected(w.error());
          return {};
        });
        return b;
      },
      basic_context(), [&](AppHandle&, const RunEvent& ev) {
        if (auto* r = std::get_if<Reopen>(&ev.kind)) log.add(r->has_visible_windows ? "reopen visible" : "reopen");
      });
  ASSERT_TRUE(t.backend().wait_until_running());
  auto& be = t.backend();
  be.activate_menu("neue-aufnahme");
  be.reopen(false);
  EXPECT_FALSE(be.close_button("main"));
  EXPECT_TRUE(be.close_button("other"));
  be.set_focus("main", false);
  EXPECT_THAT(log.get(), ElementsAre("menu1 neue-aufnahme", "menu2 neue-aufnahme", "reopen", "close main",
                                     "close other", "destroyed other", "blur main"));
  auto main = be.window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->destroyed);
  EXPECT_TRUE(be.window("other")->destroyed);
  EXPECT_FALSE(t.handle().get_window("other").has_value());
}

// ---- main-thread posting ---------------------------------------------------------------------

TEST(Posting, RunsInlineOnTheMainThreadQueuesElsewhereAndFailsAfterTheEnd) {
  auto backend = headless::make_backend();
  auto app = build(Builder{}, basic_context(), backend);
  ASSERT_TRUE(app.has_value());
  AppHandle h = app->handle();

  bool inline_ran = false;
  ASSERT_TRUE(h.run_on_main_thread([&] { inline_ran = true; }).has_value());
  EXPECT_TRUE(inline_ran);  // this thread built the app: it is the main thread

  std::atomic<bool> queued_ran{false};
  std::thread::id ran_on;
  std::thread other([&] {
    EXPECT_FALSE(h.is_main_thread());
    EXPECT_TRUE(h.run_on_main_thread([&] {
                   queued_ran = true;
                   ran_on = std::this_thread::get_id();
                 }).has_value());
  });
  other.join();
  EXPECT_FALSE(queued_ran.load());  // queued, not run by the other thread
  EXPECT_EQ(backend->run_pending(), 1u);
  EXPECT_TRUE(queued_ran.load());
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Ending the loop: posts fail from every thread.
  h.exit(0);
  RunResult r = app->run();
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(h.loop_ended());
  EXPECT_FALSE(h.run_on_main_thread([] {}).has_value());
  std::thread late([&] { EXPECT_FALSE(h.run_on_main_thread([] {}).has_value()); });
  late.join();
}

TEST(Run, AnEndedApplicationIsFreedThoughItsHandlersHoldHandlesOfIt) {
  // Every handler keeps a handle of the application and a share of `alive`.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> seen = alive;
  {
    Builder b;
    b.args = std::vector<std::string>{"tamo"};
    b.on_menu_event([alive](AppHandle&, const MenuEvent&) {});
    b.on_window_event([alive](Window&, const WindowEvent&) {});
    Plugin p;
    p.name = "holder";
    p.on_run_event = [alive](AppHandle&, const RunEvent&) {};
    b.plugin(std::move(p));
    b.set_setup([alive](AppHandle& app) -> std::expected<void, Error> {
      AppHandle held = app;
      app.listen("held", [held, alive](const std::string&) {});
      app.set_terminate_guard([held, alive] { return TerminateReply::Now; });
      return {};
    });
    auto app = build(std::move(b), basic_context(), headless::make_backend());
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app->handle().exit(0);
    EXPECT_EQ(app->run([alive](AppHandle&, const RunEvent&) {}).code, 0);
  }
  alive.reset();
  EXPECT_TRUE(seen.expired());
}

TEST(Posting, ClosuresPostedFromOneThreadRunInOrderAndAThrowDoesNotStopTheLoop) {
  headless::AppThread t([] { return Builder{}; }, basic_context());
  ASSERT_TRUE(t.backend().wait_until_running());
  AppHandle h = t.handle();
  Log log;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(h.run_on_main_thread([&log, i] {
                   if (i == 10) throw std::runtime_error("x");
                   log.add(std::to_string(i));
                 }).has_value());
  }
  ASSERT_TRUE(log.wait_for(49));
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 49u);
  EXPECT_EQ(lines[9], "9");
  EXPECT_EQ(lines[10], "11");
}

// ---- managed state -----------------------------------------------------------------------------

TEST(State, FirstRegistrationWinsPerType) {
  struct NavState {
    int v;
  };
  struct Other {
    std::string s;
  };
  auto app = build(Builder{}, basic_context(), headless::make_backend());
  ASSERT_TRUE(app.has_value());
  AppHandle h = app->handle();
  EXPECT_EQ(h.try_state<NavState>(), nullptr);
  EXPECT_TRUE(h.manage(std::make_shared<NavState>(NavState{1})));
  EXPECT_FALSE(h.manage(std::make_shared<NavState>(NavState{2})));
  EXPECT_TRUE(h.manage(std::make_shared<Other>(Other{"x"})));
  EXPECT_EQ(h.try_state<NavState>()->v, 1);
  EXPECT_EQ(h.try_state<Other>()->s, "x");
  AppHandle copy = h;  // handles share the application
  EXPECT_EQ(copy.try_state<NavState>().get(), h.try_state<NavState>().get());
}

// ---- windows -----------------------------------------------------------------------------------

TEST(Windows, BuilderOptionsReachTheWebView) {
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
  ASSERT_EQ(s->main_world_scripts.size(), 1u);
  EXPECT_EQ(s->main_world_scripts[0], bridge::page_api_script());
  EXPECT_EQ(s->relay_script, bridge::relay_script());
  EXPECT_EQ(w->url().value(), "tamo://localhost/index.html?to=%2Fmeetings");

  EXPECT_FALSE(h.create_window(testing::main_window("main")).has_value());  // label taken
  EXPECT_FALSE(h.create_window(testing::main_window("bad label")).has_value());
  EXPECT_FALSE(h.create_window(testing::main_window("")).has_value());
  backend->fail_create_window(true);
  EXPECT_FALSE(h.create_window(testing::main_window("second")).has_value());
  EXPECT_FALSE(h.get_window("second").has_value());
}

TEST(Windows, RequestsFromOtherThreadsArePostedInOrder) {
  std::promise<void> created;
  headless::AppThread t(
      [&] {
        Builder b;
        b.set_setup([&](AppHandle& app) -> std::expected<void, Error> {
          auto w = app.create_window(testing::main_window());
          created.set_value();
          return w ? std::expected<void, Error>{} : std::unexpected(w.error());
        });
        return b;
      },
      basic_context());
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
  std::promise<std::pair<bool, base::json>> got;
  AppHandle h = t.handle();
  ASSERT_TRUE(w.eval("location.href", [&](std::expected<base::json, Error> v) {
                 got.set_value({h.is_main_thread(), v.value_or(nullptr)});
               }).has_value());
  ASSERT_TRUE(w.eval("1+1").has_value());
  ASSERT_TRUE(t.backend().wait_for_scripts("main", 2));
  auto scripts = t.backend().scripts("main");
  EXPECT_TRUE(scripts[0].wants_result);
  EXPECT_FALSE(scripts[1].wants_result);
  EXPECT_FALSE(t.backend().answer_script("main", 1, base::json(2)));  // no callback
  ASSERT_TRUE(t.backend().answer_script("main", 0, base::json("https://app.tamo.example/x")));
  EXPECT_FALSE(t.backend().answer_script("main", 0, base::json("again")));
  auto [on_main, value] = got.get_future().get();
  EXPECT_TRUE(on_main);
  EXPECT_EQ(value, "https://app.tamo.example/x");
}

TEST(Windows, AGoneWindowReleasesTheCallbacksOfItsUnansweredScripts) {
  auto backend = headless::make_backend();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> seen = alive;
  {
    auto app = build(Builder{}, basic_context(), backend);
    ASSERT_TRUE(app.has_value());
    AppHandle h = app->handle();
    auto w = h.create_window(testing::main_window());
    ASSERT_TRUE(w.has_value());
    // The callback holds a handle of the application: the window must not keep it.
    ASSERT_TRUE(w->eval("document.title", [h, alive](std::expected<base::json, Error>) {}).has_value());
    ASSERT_TRUE(w->destroy().has_value());
    EXPECT_FALSE(backend->answer_script("main", 0, base::json("late")));
    h.exit(0);
    app->run();
  }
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
  ASSERT_TRUE(w->destroy().has_value());
  EXPECT_FALSE(w->valid());
  EXPECT_FALSE(w->show().has_value());
  EXPECT_FALSE(w->url().has_value());
  auto w2 = h.create_window(testing::main_window("again"));
  ASSERT_TRUE(w2.has_value());
  h.exit(0);
  app->run();
  EXPECT_FALSE(w2->show().has_value());
  EXPECT_FALSE(w2->url().has_value());
}

// ---- navigation policy ---------------------------------------------------------------------------

TEST(Navigation, ShellDelegateAppliesTheWindowHandlers) {
  auto backend = headless::make_backend();
  auto app = build(Builder{}, basic_context(), backend);
  ASSERT_TRUE(app.has_value());
  Log log;
  WindowOptions o = testing::main_window();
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
  for (auto& c : cases) EXPECT_EQ(backend->navigation_action("main", c.action), c.want) << c.action.url;
  EXPECT_THAT(log.get(), ElementsAre("nav https://app.tamo.example/x", "nav https://elsewhere.example/",
                                     "nav https://elsewhere.example/", "new https://app.tamo.example/y"));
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

  struct Guard final : NavigationDelegate {
    std::shared_ptr<NavigationDelegate> inner;
    Log* log;
    PolicyDecision decide_navigation(Window& win, const NavigationAction& a) override {
      if (a.target == NavigationTarget::SubFrame) return PolicyDecision::Cancel;
      if (a.url == "boom") throw std::runtime_error("guard failed");
      return inner->decide_navigation(win, a);
    }
    PolicyDecision decide_response(Window& win, const NavigationResponse& r) override {
      return inner->decide_response(win, r);
    }
    void load_failed(Window& win, const LoadFailure& f) override {
      log->add("failed " + f.failing_url + (f.cancelled ? " cancelled" : ""));
      inner->load_failed(win, f);
    }
  };
  auto g = std::make_shared<Guard>();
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
  EXPECT_THAT(log.get(), ElementsAre("shell nav https://app.tamo.example/", "failed https://app.tamo.example/x"));

  // Off the main thread the delegate cannot be replaced.
  std::thread other([&] { EXPECT_FALSE(w->set_navigation_delegate(g)); });
  other.join();
}

TEST(Navigation, PageLoadHandlerSeesStartedAndFinished) {
  auto backend = headless::make_backend();
  auto app = build(Builder{}, basic_context(), backend);
  ASSERT_TRUE(app.has_value());
  Log log;
  WindowOptions o = testing::main_window();
  o.on_page_load = [&](Window& w, const std::string& url, PageLoadEvent ev) {
    log.add(w.label() + (ev == PageLoadEvent::Started ? " started " : " finished ") + url);
  };
  ASSERT_TRUE(app->handle().create_window(o).has_value());
  backend->start_load("main", "https://app.tamo.example/meetings");
  backend->finish_load("main");
  EXPECT_THAT(log.get(), ElementsAre("main started https://app.tamo.example/meetings",
                                     "main finished https://app.tamo.example/meetings"));
}

// ---- the context thread and fatal ends ---------------------------------------------------------------

TEST(ContextThread, RunsTheRoutineOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  auto ctx = create_context([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    return basic_context("from.thread");
  });
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->config.identifier, "from.thread");
  EXPECT_GE(stack, 8u * 1024u * 1024u);
  EXPECT_EQ(name, "tamo-context");
}

TEST(ContextThread, AFailingRoutineReportsOnItsThreadAndFails) {
  ::testing::internal::CaptureStderr();
  auto ctx = create_context([]() -> Context { throw std::runtime_error("bad origin pattern"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ctx.has_value());
  EXPECT_THAT(ctx.error().message, HasSubstr("generated context failed during its creation"));
  EXPECT_THAT(err, HasSubstr("tamo-context"));
  EXPECT_THAT(err, HasSubstr("bad origin pattern"));
}

TEST(FatalExit, WritesTheMessageAndEndsWithCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_exit("Tamo app failed to start", "plugin \"p2\" failed to set up: no disk"),
              ::testing::ExitedWithCode(101), "Tamo app failed to start: plugin \"p2\" failed to set up: no disk");
  EXPECT_EXIT(
      {
        Log log;
        auto app = build(ordered_builder(log, 0), basic_context(), headless::make_backend());
        if (!app) fatal_exit("Tamo app failed to start", app.error().message);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "Tamo app failed to start: .*no disk");
}

// ---- paths, versions, assets --------------------------------------------------------------------------

TEST(Paths, AppDataDirFollowsXdgDataHomeThenHome) {
  using testing::ScopedEnv;
  {
    ScopedEnv a("XDG_DATA_HOME", "/data/x");
    ScopedEnv b("HOME", "/home/u");
    EXPECT_EQ(data_dir_for("example.tamo.desktop").value(), "/data/x/example.tamo.desktop");
  }
  {
    ScopedEnv a("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv b("HOME", "/home/u");
    EXPECT_EQ(data_dir_for("example.tamo.desktop").value(), "/home/u/.local/share/example.tamo.desktop");
  }
  {
    ScopedEnv a("XDG_DATA_HOME", nullptr);
    ScopedEnv b("HOME", "/home/v");
    EXPECT_EQ(data_dir_for("id").value(), "/home/v/.local/share/id");
  }
  EXPECT_FALSE(data_dir_for("").has_value());
  ScopedEnv a("XDG_DATA_HOME", "/d");
  auto app = build(Builder{}, basic_context("other.identifier"), headless::make_backend());
  EXPECT_EQ(app->handle().app_data_dir().value(), "/d/other.identifier");
}

TEST(Versions, SemanticVersionsParseAndOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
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
  for (const char* bad : {"", "2.5", "02.5.2", "2.5.2-", "2.5.x", "2.5.2-01", "v2.5.2", "2..2"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

TEST(Assets, TheAssetSchemeServesTheResolversContent) {
  auto ctx = basic_context();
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
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.url;
    }
  }
  EXPECT_EQ(backend->fetch_asset("tamo://localhost/app-icon.svg").mime_type, "image/svg+xml");
}

TEST(Menus, AcceleratorsParse) {
  struct Case {
    const char* text;
    bool ok;
    bool ctrl, shift, alt, super;
    const char* key;
  };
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
  const MenuItem* c = menu::find(*installed, "tamo-symbol-anzeigen");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->checked);
  std::thread other([&] { EXPECT_FALSE(h.set_menu(m).has_value()); });
  other.join();
  EXPECT_EQ(backend->menus_installed(), 1u);
}

TEST(Alerts, AModalAlertKeepsTheMainThreadServingPosts) {
  std::promise<int> answer;
  headless::AppThread t(
      [&] {
        Builder b;
        b.on_menu_event([&](AppHandle& app, const MenuEvent&) {
          Alert a{AlertStyle::Warning, "Recording in progress – quit anyway?", "info", {"Quit", "Cancel"}};
          answer.set_value(app.run_alert(a).value_or(-2));
        });
        return b;
      },
      basic_context());
  ASSERT_TRUE(t.backend().wait_until_running());
  AppHandle h = t.handle();
  ASSERT_TRUE(h.run_on_main_thread([&] { t.backend().activate_menu("quit"); }).has_value());
  ASSERT_TRUE(t.backend().wait_for_alert());
  EXPECT_EQ(t.backend().alert()->buttons.at(0), "Quit");
  std::promise<void> served;
  ASSERT_TRUE(h.run_on_main_thread([&] { served.set_value(); }).has_value());
  served.get_future().get();  // served by the alert's loop
  EXPECT_TRUE(t.backend().answer_alert(kAlertFirstButton + 1));
  EXPECT_EQ(answer.get_future().get(), 1001);
  std::thread other([&] { EXPECT_FALSE(h.run_alert(Alert{AlertStyle::Warning, "m", "i", {"OK"}}).has_value()); });
  other.join();
}

}  // namespace
}  // namespace shell
