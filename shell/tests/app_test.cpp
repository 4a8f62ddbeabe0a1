// The application's build and run orders, main-thread posting, managed state, run and
// window events, and the fatal start-up paths (windows themselves: windows_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <future>
#include <thread>

#include "support.hpp"

namespace shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::basic_context;
using testing::Log;

// Makes a plugin whose hook logs what it can see when it runs: "hook p0 menu" means that the menu
// was already there and window "main" was not. The hook holds the log by reference, so the Log
// must outlive the application.
Plugin logging_plugin(const std::string& name, Log& log, bool fail = false) {
  Plugin p;
  p.name = name;
  p.setup = [name, &log, fail](AppHandle& app, const base::json&) -> std::expected<void, Error> {
    log.add("hook " + name + (app.get_window("main") ? " window" : "") + (app.menu() ? " menu" : ""));
    // The line is logged before the failure, so a failing hook still shows up in the log.
    if (fail) return std::unexpected(Error{"no disk"});
    return {};
  };
  return p;
}

// Builder shared by the order tests: the menu builder, four plugins p0 to p3 and the setup routine
// each leave a line in the log, so its content shows how far a build or run came.
Builder ordered_builder(Log& log, int failing_hook = -1) {
  Builder b;
  b.set_menu([&log](AppHandle&) -> std::expected<Menu, Error> {
    log.add("menu");
    return Menu{{menu::submenu("Tamo", {menu::item("einstellungen", "Settings", "CmdOrCtrl+,")})}};
  });
  // With failing_hook 2 only p2 fails; the default -1 equals no index, so all four succeed.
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
  // There is no "setup" line: the setup routine belongs to the run of the application, not to its
  // build.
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
  // The error carries the name of the plugin as well as the hook's own message, which by itself
  // would not tell which plugin failed.
  EXPECT_THAT(app.error().message, HasSubstr("\"p2\""));
  EXPECT_THAT(app.error().message, HasSubstr("no disk"));
  // p2 logged before it failed, so it is the last line; p3 did not get its turn.
  EXPECT_THAT(log.get(), ElementsAre("menu", "hook p0 menu", "hook p1 menu", "hook p2 menu"));
}

// An exception from a hook is turned into the error of the build with its text kept, so a caller
// of build has one way of failing to handle here.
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
  // This second set_menu replaces the builder that ordered_builder gave; with both in place the
  // log would hold "menu" twice.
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
  // The first three rows have a menu that is wrong in itself; the last has a valid menu that the
  // backend is told to refuse.
  std::vector<Case> cases = {
      {"bad accelerator", Menu{{menu::submenu("File", {menu::item("x", "X", "Hyper+Q")})}}, false},
      {"item at top level", Menu{{menu::item("x", "X")}}, false},
      {"item without id", Menu{{menu::submenu("File", {menu::item("", "X")})}}, false},
      {"backend refuses", Menu{{menu::submenu("File", {menu::item("x", "X")})}}, true},
  };
  for (auto& c : cases) {
    Log log;
    Builder b = ordered_builder(log);
    // This builder succeeds and logs nothing. An empty log after the build therefore proves that
    // installation failed before any hook ran.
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
  // Not even "menu" was logged: the event loop is created before the menu builder is called.
  EXPECT_TRUE(log.get().empty());
}

TEST(Build, PluginNamesAreUnique) {
  Log log;
  Builder b;
  b.plugin(logging_plugin("same", log)).plugin(logging_plugin("same", log));
  auto app = build(std::move(b), basic_context(), headless::make_backend());
  ASSERT_FALSE(app.has_value());
  // Neither of the two hooks ran, so the names are compared before the first hook and a duplicate
  // leaves no plugin half set up.
  EXPECT_TRUE(log.get().empty());
  Builder c;
  c.plugin(logging_plugin("event", log));  // the shell's own event facility
  EXPECT_FALSE(build(std::move(c), basic_context(), headless::make_backend()).has_value());
}

// The plugin settings are keyed by plugin name, and a hook gets only the value under its own name.
// Without a section it gets null, not an empty object, so a hook has to cope with null.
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
  // The braces spell desktop.schemes as an array with one string, which the [0] below reads.
  ctx.config.plugins = {{"deep-link", {{"desktop", {{"schemes", {"revuriz"}}}}}}};
  ASSERT_TRUE(build(std::move(b), std::move(ctx), headless::make_backend()).has_value());
  EXPECT_EQ(seen_a["desktop"]["schemes"][0], "revuriz");
  EXPECT_TRUE(seen_b.is_null());
}

// ---- run order -------------------------------------------------------------------------

TEST(Run, SetupRunsOnceOnTheMainThreadBeforeReadyAndExitComesLast) {
  Log log;
  std::thread::id main_id, setup_id;
  // AppThread builds and runs the application on a thread of its own. For the application that
  // thread is the main thread, and the test's thread is the foreign one.
  headless::AppThread t(
      [&] {
        main_id = std::this_thread::get_id();
        Builder b = ordered_builder(log);
        // Replaces the setup routine of ordered_builder; its plain "setup" line is missing from
        // the expected log.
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
  // Seven lines are the menu, four hooks, setup and ready. Without this wait, exit(0) could come
  // before "ready" was logged.
  ASSERT_TRUE(log.wait_for(7));
  t.handle().exit(0);
  RunResult r = t.wait_for_exit();
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.restart);
  // Both ids are plain variables written on the application's thread, so they are compared only
  // after wait_for_exit.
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
  // Taken after the end of the run, because the message is written on the other thread and an
  // earlier read could miss it.
  std::string err = ::testing::internal::GetCapturedStderr();
  // A failed setup ends the run with the fatal code as its result, not the process, or the test
  // could not go on. No Ready event is sent either.
  EXPECT_EQ(r.code, kFatalExitCode);
  EXPECT_THAT(err, HasSubstr("Failed to setup app: no window"));
  EXPECT_TRUE(log.get().empty());
}

TEST(Run, ExitCodeAndRestartAreReported) {
  headless::AppThread a([] { return Builder{}; }, basic_context());
  // No wait for the loop comes first, so a request that arrives before the loop runs has to count
  // as well.
  a.handle().exit(7);
  EXPECT_EQ(a.wait_for_exit().code, 7);

  headless::AppThread b([] { return Builder{}; }, basic_context());
  ASSERT_TRUE(b.backend().wait_until_running());
  b.handle().restart();
  RunResult r = b.wait_for_exit();
  EXPECT_EQ(r.code, 0);
  // A restart is reported beside the code, which stays 0; the caller of run has to look at the
  // flag to tell it from a normal end.
  EXPECT_TRUE(r.restart);
}

TEST(Run, PreventedExitKeepsTheLoopRunning) {
  std::atomic<int> requests{0};
  headless::AppThread t([] { return Builder{}; }, basic_context(), [&](AppHandle&, const RunEvent& ev) {
    if (auto* e = std::get_if<ExitRequested>(&ev.kind)) {
      // The counter is raised after the comparison: the first request sees 0 and is prevented, the
      // second sees 1 and goes through. It is atomic because the test reads it from another
      // thread.
      if (requests++ == 0) e->prevent_exit();
    }
  });
  ASSERT_TRUE(t.backend().wait_until_running());
  t.handle().exit(3);
  // The loop still answers: a posted closure runs.
  std::promise<void> ran;
  ASSERT_TRUE(t.handle().run_on_main_thread([&] { ran.set_value(); }).has_value());
  // The check below waits zero milliseconds and only tells whether the run has ended by now. This
  // wait makes sure that the loop has first run something posted after exit(3).
  ran.get_future().get();
  EXPECT_FALSE(t.wait_for_exit_for(std::chrono::milliseconds(0)).has_value());
  t.handle().exit(4);
  // The code 3 of the prevented request is forgotten; the request that goes through sets the
  // result.
  EXPECT_EQ(t.wait_for_exit().code, 4);
  EXPECT_EQ(requests.load(), 2);
}

TEST(Run, QuitRequestAsksTheTerminateGuardFirst) {
  std::atomic<int> asked{0};
  std::atomic<TerminateReply> reply{TerminateReply::Cancel};
  // Starts as true, so the test also fails if the setup routine does not reach the second
  // set_terminate_guard call.
  std::atomic<bool> second_installed{true};
  headless::AppThread t(
      [&] {
        Builder b;
        b.set_setup([&](AppHandle& app) -> std::expected<void, Error> {
          // The guard reads its answer from an atomic, which lets the test change the answer
          // without installing another guard.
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
  // Read with no wait, so request_quit has to return only after the guard has answered.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(t.wait_for_exit_for(std::chrono::milliseconds(0)).has_value());
  reply = TerminateReply::Now;
  // The standard Quit item of the menu takes the same path through the guard as request_quit.
  t.backend().activate_standard(StandardItem::Quit);
  EXPECT_EQ(t.wait_for_exit().code, 0);
  EXPECT_EQ(asked.load(), 2);
}

// SIGTERM while the loop runs is a quit request of its own source: the guard decides
// alone (here it first keeps the application, then lets it end), and the application ends
// as at every quit: the Exit event, then its status items go.
TEST(Run, SigtermIsAQuitRequestTheGuardAnswersWithoutAskingAndTheStatusItemsGo) {
  Log sources;
  Log events;
  std::atomic<TerminateReply> reply{TerminateReply::Cancel};
  headless::AppThread t(
      [&] {
        Builder b;
        b.set_setup([&](AppHandle& app) -> std::expected<void, Error> {
          // A guard may take the source of the request; the guard in the test above takes no
          // argument, and both forms are accepted.
          app.set_terminate_guard([&](QuitSource s) {
            // If the reply were read after the log line, the first call could already see Now,
            // which the test stores once wait_for(1) returns, and the application would end one
            // signal early.
            const TerminateReply r = reply.load();  // before the test hears of the call
            sources.add(s == QuitSource::Signal ? "signal" : "user");
            return r;
          });
          StatusItem item;
          item.id = "tamo";
          item.icon = {1, 1, {0, 0, 0, 255}, true};
          item.tooltip = "Tamo";
          // The result becomes that of the setup routine, so a status item that cannot be set
          // fails the run at its start.
          return app.set_status_item(item);
        });
        return b;
      },
      basic_context(), [&](AppHandle&, const RunEvent& ev) {
        if (std::holds_alternative<Exit>(ev.kind)) events.add("exit");
      });
  ASSERT_TRUE(t.backend().wait_until_running());
  ASSERT_TRUE(t.backend().has_status_item("tamo"));
  // By default SIGTERM ends the process, here the whole test program. The signal is therefore
  // raised only once the loop is running and the application handles it.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(sources.wait_for(1));
  EXPECT_FALSE(t.wait_for_exit_for(std::chrono::milliseconds(0)).has_value());  // kept
  reply = TerminateReply::Now;
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(t.wait_for_exit().code, 0);
  // The second line shows that a cancelled signal does not use up the handling: the next one
  // reaches the guard again.
  EXPECT_THAT(sources.get(), ElementsAre("signal", "signal"));
  EXPECT_THAT(events.get(), ElementsAre("exit"));
  EXPECT_FALSE(t.backend().has_status_item("tamo"));
}

TEST(Run, ReopenMenuAndWindowEventsReachTheirHandlers) {
  Log log;
  headless::AppThread t(
      [&] {
        Builder b;
        b.on_menu_event([&](AppHandle&, const MenuEvent& e) { log.add("menu1 " + e.id); });
        // A second menu handler is added to the first instead of replacing it, unlike set_menu,
        // and the two run in the order of registration.
        b.on_menu_event([&](AppHandle&, const MenuEvent& e) { log.add("menu2 " + e.id); });
        b.on_window_event([&](Window& w, const WindowEvent& e) {
          if (auto* c = std::get_if<CloseRequested>(&e)) {
            log.add("close " + w.label());
            // Only "main" is kept and hidden when its close button is used. "other" does not
            // prevent the close and goes on to Destroyed.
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
  // close_button tells whether the window really closed: false for "main", whose handler prevented
  // it, and true for "other".
  EXPECT_FALSE(be.close_button("main"));
  EXPECT_TRUE(be.close_button("other"));
  be.set_focus("main", false);
  // The log is read with no wait, so each backend call above must return only after the handlers
  // have run. There is no "destroyed main", since that close was prevented.
  EXPECT_THAT(log.get(), ElementsAre("menu1 neue-aufnahme", "menu2 neue-aufnahme", "reopen", "close main",
                                     "close other", "destroyed other", "blur main"));
  auto main = be.window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->destroyed);
  EXPECT_TRUE(be.window("other")->destroyed);
  // The backend still has its record of "other", marked destroyed, but a handle no longer finds
  // the window.
  EXPECT_FALSE(t.handle().get_window("other").has_value());
}

// ---- main-thread posting ---------------------------------------------------------------------

TEST(Posting, RunsInlineOnTheMainThreadQueuesElsewhereAndFailsAfterTheEnd) {
  auto backend = headless::make_backend();
  // The application is built and not yet run, so nothing takes closures from the queue until
  // run_pending does.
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
  // Joined before the check, so the posting thread is certainly done and could have run the
  // closure itself if posting worked that way.
  other.join();
  EXPECT_FALSE(queued_ran.load());  // queued, not run by the other thread
  // One closure, not two: the inline one ran at once and did not enter the queue.
  EXPECT_EQ(backend->run_pending(), 1u);
  EXPECT_TRUE(queued_ran.load());
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Ending the loop: posts fail from every thread.
  h.exit(0);
  // The exit was requested before the run began, so run returns with its code instead of waiting
  // for events.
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
  // Expires when the last share of the number is gone, so it shows whether some handler is still
  // stored somewhere.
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
      // The application stores this listener and the listener holds a handle of the application,
      // which makes a cycle of ownership. Unless an ended application lets go of its handlers,
      // neither side is freed and seen does not expire.
      app.listen("held", [held, alive](const std::string&) {});
      app.set_terminate_guard([held, alive] { return TerminateReply::Now; });
      return {};
    });
    auto app = build(std::move(b), basic_context(), headless::make_backend());
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app->handle().exit(0);
    EXPECT_EQ(app->run([alive](AppHandle&, const RunEvent&) {}).code, 0);
  }
  // The test's own share goes last. The builder, the plugin and the application ended with the
  // block above, so a share that is left could only come from a handler still stored.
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
                   // Thrown before the line is added, so of fifty closures forty-nine leave a
                   // line.
                   if (i == 10) throw std::runtime_error("x");
                   log.add(std::to_string(i));
                 }).has_value());
  }
  ASSERT_TRUE(log.wait_for(49));
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 49u);
  EXPECT_EQ(lines[9], "9");
  // The gap shifts the lines by one: index 9 holds "9", and index 10 holds "11" because "10" is
  // missing.
  EXPECT_EQ(lines[10], "11");
}

// ---- managed state -----------------------------------------------------------------------------

TEST(State, FirstRegistrationWinsPerType) {
  // Two local types serve as keys: state is stored once per type, so Other does not collide with
  // NavState.
  struct NavState {
    int v;
  };
  struct Other {
    std::string s;
  };
  auto app = build(Builder{}, basic_context(), headless::make_backend());
  ASSERT_TRUE(app.has_value());
  AppHandle h = app->handle();
  // A type that was not registered gives a null pointer, so callers of try_state have to check.
  EXPECT_EQ(h.try_state<NavState>(), nullptr);
  EXPECT_TRUE(h.manage(std::make_shared<NavState>(NavState{1})));
  // The second value is dropped and false returned; without a look at the result a caller would
  // not notice that its 2 was not taken.
  EXPECT_FALSE(h.manage(std::make_shared<NavState>(NavState{2})));
  EXPECT_TRUE(h.manage(std::make_shared<Other>(Other{"x"})));
  EXPECT_EQ(h.try_state<NavState>()->v, 1);
  EXPECT_EQ(h.try_state<Other>()->s, "x");
  AppHandle copy = h;  // handles share the application
  // The addresses are compared, not the values: both handles see the same object.
  EXPECT_EQ(copy.try_state<NavState>().get(), h.try_state<NavState>().get());
}

// ---- the context thread and fatal ends ---------------------------------------------------------------

TEST(ContextThread, RunsTheRoutineOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  // The routine fills stack and name by reference and the test reads them straight after, so
  // create_context has to return only once its thread has finished.
  auto ctx = create_context([&] {
    pthread_attr_t attr;
    // A GNU extension that reads the attributes of a running thread. It fills attr with resources
    // of its own, hence the destroy call below.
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
  // A lower bound, 8 * 1024 * 1024 = 8388608 bytes, because the system may give the thread more
  // than was asked for.
  EXPECT_GE(stack, 8u * 1024u * 1024u);
  // Linux limits a thread name to 15 characters; this one has 12.
  EXPECT_EQ(name, "tamo-context");
}

TEST(ContextThread, AFailingRoutineReportsOnItsThreadAndFails) {
  ::testing::internal::CaptureStderr();
  auto ctx = create_context([]() -> Context { throw std::runtime_error("bad origin pattern"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ctx.has_value());
  // The returned error is general. The cause, "bad origin pattern", and the name of the thread are
  // written to stderr only.
  EXPECT_THAT(ctx.error().message, HasSubstr("generated context failed during its creation"));
  EXPECT_THAT(err, HasSubstr("tamo-context"));
  EXPECT_THAT(err, HasSubstr("bad origin pattern"));
}

TEST(FatalExit, WritesTheMessageAndEndsWithCode101) {
  // In the threadsafe style the child process runs the test binary anew up to the death test,
  // instead of going on from a fork of a program that has had several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_exit("Tamo app failed to start", "plugin \"p2\" failed to set up: no disk"),
              ::testing::ExitedWithCode(101), "Tamo app failed to start: plugin \"p2\" failed to set up: no disk");
  // The whole start-up path in the child: hook p0 fails, build returns the error and fatal_exit
  // ends the process with it. If the build succeeded, _Exit(0) would end the child with the wrong
  // code and fail the expectation.
  EXPECT_EXIT(
      {
        Log log;
        auto app = build(ordered_builder(log, 0), basic_context(), headless::make_backend());
        if (!app) fatal_exit("Tamo app failed to start", app.error().message);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "Tamo app failed to start: .*no disk");
}

}  // namespace
}  // namespace shell
