// Process entry and assembly: the plugins' order, the build order, start-up failures,
// the second launch and the command bridge of the assembled application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/capability.hpp"
#include "app/handlers.hpp"
#include "app/nav.hpp"
#include "app/run.hpp"
#include "app_test_support.hpp"
#include "base/config.hpp"
#include "shell/plugins/single_instance.hpp"

namespace app = tamo_app_lib;
using shell::headless::AppThread;

namespace {

// The exact order is part of the contract. The guard against a second launch stands first, so a
// later launch ends before another hook runs; some tests below also rely on it being plugins[0].
const std::vector<std::string> kPluginOrder = {
    "single-instance", "deep-link", "dialog",    "updater",   "opener",        "tamo-app",
    "tamo-keyboard",   "tamo-files", "tamo-auth", "tamo-push", "tamo-recorder",
};

// Records the build and run steps of an assembled application.
struct Log {
  // Steps are added on the application's thread and read from the test's thread.
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the caller can compare it while the application goes on
  // adding steps.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return steps;
  }
};

// The assembled builder with every step recorded; the hook of `fail_plugin` (if any)
// fails, and so does the menu builder when `fail_menu`.
shell::Builder recorded(std::shared_ptr<Log> log, std::string fail_plugin = {}, bool fail_menu = false) {
  shell::Builder b = app::assemble();
  // Keeps the original builder before the member is overwritten; the new function calls it after
  // recording the step.
  auto menu = b.menu;
  b.menu = [log, menu, fail_menu](shell::AppHandle& h) -> std::expected<shell::Menu, shell::Error> {
    log->add("menu");
    if (fail_menu) return std::unexpected(shell::Error("no menu today"));
    return menu(h);
  };
  for (auto& p : b.plugins) {
    auto setup = p.setup;
    const std::string name = p.name;
    // An empty fail_plugin matches none of the assembled names, so by default every hook goes
    // through.
    const bool fail = name == fail_plugin;
    p.setup = [log, setup, name, fail](shell::AppHandle& h,
                                       const base::json& cfg) -> std::expected<void, shell::Error> {
      // Recorded before the failure, so a refused hook still appears as the last step, as
      // expected_steps_until assumes.
      log->add("hook:" + name);
      if (fail) return std::unexpected(shell::Error("hook refused"));
      // A plugin without a setup function counts as a success; calling an empty std::function
      // would throw.
      return setup ? setup(h, cfg) : std::expected<void, shell::Error>{};
    };
  }
  auto setup = b.setup;
  b.setup = [log, setup](shell::AppHandle& h) {
    log->add("setup");
    return setup(h);
  };
  return b;
}

// The named plugin is included because the check follows the push. "deep-link" gives menu,
// hook:single-instance, hook:deep-link. With the last name the whole order is returned, still
// without "setup".
std::vector<std::string> expected_steps_until(const std::string& last_plugin) {
  std::vector<std::string> out = {"menu"};
  for (const auto& p : kPluginOrder) {
    out.push_back("hook:" + p);
    if (p == last_plugin) break;
  }
  return out;
}

}  // namespace

TEST(Assembly, ElevenPluginsInTheirOrderAndOneHandlerEach) {
  const shell::Builder b = app::assemble();
  std::vector<std::string> names;
  for (const auto& p : b.plugins) names.push_back(p.name);
  EXPECT_EQ(names, kPluginOrder);
  EXPECT_TRUE(b.menu);
  EXPECT_EQ(b.menu_event_handlers.size(), 1u);
  EXPECT_EQ(b.window_event_handlers.size(), 1u);
  EXPECT_TRUE(b.setup);
  // The program's plugins declare exactly their open commands; tamo-files has none.
  for (const auto& p : b.plugins) {
    // Looked up for every plugin but compared just for names that begin with "tamo-"; rfind with
    // position 0 is a prefix test. The comparison covers the order of the commands too.
    const auto expected = app::capability::commands_of(p.name);
    std::vector<std::string> declared;
    for (const auto& c : p.commands) declared.push_back(c.name);
    if (p.name.rfind("tamo-", 0) == 0) {
      EXPECT_EQ(declared, expected) << p.name;
    }
  }
}

TEST(Assembly, MenuFirstThenHooksInRegistrationOrderThenSetup) {
  auto log = std::make_shared<Log>();
  // The application is built and run on a thread of its own. A unique identifier keeps it from
  // being taken for a second launch of an application started by another test.
  AppThread t([log] { return recorded(log); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built()) << t.built().error().message;
  ASSERT_TRUE(t.backend().wait_until_running());
  auto expected = expected_steps_until("tamo-recorder");
  // The setup routine belongs after the last hook, and expected_steps_until covers hooks only.
  expected.push_back("setup");
  EXPECT_EQ(log->get(), expected);
  // The menu was installed once, before any plugin, and carries the routed ids.
  EXPECT_EQ(t.backend().menus_installed(), 1u);
  auto menu = t.backend().menu();
  ASSERT_TRUE(menu);
  EXPECT_NE(shell::menu::find(*menu, "nach-updates-suchen"), nullptr);
  EXPECT_NE(shell::menu::find(*menu, "neue-aufnahme"), nullptr);
  // The setup routine opened window "main", the only window.
  EXPECT_EQ(t.backend().window_labels(), std::vector<std::string>{"main"});
}

TEST(Assembly, NoWindowBeforeTheSetupRoutine) {
  auto log = std::make_shared<Log>();
  shell::headless::Backend* backend = nullptr;
  auto be = shell::headless::make_backend();
  // The setup function uses the plain pointer on the application's thread; the shared pointer `be`
  // in this scope keeps the backend alive for the whole test.
  backend = be.get();
  AppThread t(
      [log, backend] {
        shell::Builder b = recorded(log);
        auto setup = b.setup;
        // Wraps the recorded setup, so the check runs after all hooks and immediately before the
        // routine that opens the window.
        b.setup = [backend, setup](shell::AppHandle& h) {
          EXPECT_TRUE(backend->window_labels().empty());
          return setup(h);
        };
        return b;
      },
      apptest::context(apptest::unique_identifier()), nullptr, be);
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
}

// The names are taken from the start, the middle and the end of the order. For each one the log
// must stop at the failing hook, with no later hook and no "setup", no window may exist, and the
// error must name the plugin.
TEST(Assembly, AFailingHookStopsTheLaterHooksAndTheSetup) {
  for (const std::string failing : {"single-instance", "deep-link", "updater", "tamo-app", "tamo-files",
                                    "tamo-push", "tamo-recorder"}) {
    SCOPED_TRACE(failing);
    auto log = std::make_shared<Log>();
    AppThread t([log, failing] { return recorded(log, failing); }, apptest::context(apptest::unique_identifier()));
    ASSERT_FALSE(t.built());
    EXPECT_NE(t.built().error().message.find(failing), std::string::npos) << t.built().error().message;
    EXPECT_EQ(log->get(), expected_steps_until(failing));
    EXPECT_TRUE(t.backend().window_labels().empty());
    // A failed build still ends the thread with an exit code, the fatal one and not zero.
    EXPECT_EQ(t.wait_for_exit().code, shell::kFatalExitCode);
  }
}

TEST(Assembly, AFailingMenuBuilderStopsBeforeAnyHook) {
  auto log = std::make_shared<Log>();
  AppThread t([log] { return recorded(log, {}, true); }, apptest::context(apptest::unique_identifier()));
  ASSERT_FALSE(t.built());
  EXPECT_EQ(log->get(), std::vector<std::string>{"menu"});
  // The builder gave no menu, so the backend was never asked to install one.
  EXPECT_EQ(t.backend().menus_installed(), 0u);
}

TEST(Assembly, AMenuThatCannotBeInstalledStopsBeforeAnyHook) {
  auto log = std::make_shared<Log>();
  auto be = shell::headless::make_backend();
  // Here the builder succeeds and the backend refuses the menu. The switch has to be set before
  // AppThread exists, because the build starts with it.
  be->fail_set_menu(true);
  AppThread t([log] { return recorded(log); }, apptest::context(apptest::unique_identifier()), nullptr, be);
  ASSERT_FALSE(t.built());
  EXPECT_EQ(log->get(), std::vector<std::string>{"menu"});
}

// ---- the process ends ------------------------------------------------------------------

class AssemblyDeathTest : public ::testing::Test {
 protected:
  // In this style GoogleTest starts the test program anew for the child instead of relying on a
  // bare fork, which copies just the calling thread. The launches below start threads, so they
  // need that clean start. The child repeats the test body up to the EXPECT_EXIT.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

namespace {

// launch is expected to end the process itself. If it returned, the death test would fail, since
// the child would not have exited.
void launch_with_failing_hook() {
  auto log = std::make_shared<Log>();
  app::launch(recorded(log, "tamo-push"), apptest::context(apptest::unique_identifier()),
              shell::headless::make_backend());
}

void launch_with_failing_menu() {
  auto log = std::make_shared<Log>();
  app::launch(recorded(log, {}, true), apptest::context(apptest::unique_identifier()),
              shell::headless::make_backend());
}

void launch_with_failing_setup() {
  shell::Builder b = app::assemble();
  // Replaces the whole setup routine, so menu and hooks succeed and the failure comes at the last
  // step. Its message differs from the one for a failed hook or menu.
  b.setup = [](shell::AppHandle&) -> std::expected<void, shell::Error> {
    return std::unexpected(shell::Error("no window"));
  };
  app::launch(std::move(b), apptest::context(apptest::unique_identifier()), shell::headless::make_backend());
}

void launch_and_quit() {
  auto be = shell::headless::make_backend();
  // launch keeps the calling thread busy until the application ends, so the request to quit has to
  // come from another thread. The lambda holds its own reference to the backend.
  std::thread quitter([be] {
    if (be->wait_until_running()) be->request_quit();
  });
  // The process ends inside launch, so there is no point at which the thread could be joined;
  // destroying a joinable std::thread would terminate the program.
  quitter.detach();
  app::launch(app::assemble(), apptest::context(apptest::unique_identifier()), be);
}

}  // namespace

TEST_F(AssemblyDeathTest, AFailingHookEndsTheProcessWith101) {
  // The pattern is matched against the child's error output and must find both the general message
  // and the name of the refused hook.
  EXPECT_EXIT(launch_with_failing_hook(), ::testing::ExitedWithCode(101), "Tamo app failed to start.*tamo-push");
}

TEST_F(AssemblyDeathTest, AFailingMenuBuilderEndsTheProcessWith101) {
  EXPECT_EXIT(launch_with_failing_menu(), ::testing::ExitedWithCode(101), "Tamo app failed to start.*menu");
}

TEST_F(AssemblyDeathTest, AFailingSetupRoutineEndsTheProcessWith101) {
  EXPECT_EXIT(launch_with_failing_setup(), ::testing::ExitedWithCode(101), "Failed to setup app: no window");
}

TEST_F(AssemblyDeathTest, ANormalQuitEndsTheProcessWith0) {
  // An empty pattern matches any output, so this checks the exit code alone.
  EXPECT_EXIT(launch_and_quit(), ::testing::ExitedWithCode(0), "");
}

// ---- a second launch ---------------------------------------------------------------------

namespace {

// The window requests made since a count taken earlier: with 5 requests and from = 3, the last
// two. A missing window or a list shorter than `from` gives an empty result, so no iterator goes
// past the end.
std::vector<std::string> requests_after(shell::headless::Backend& be, std::size_t from) {
  auto w = be.window("main");
  if (!w || w->requests.size() < from) return {};
  return {w->requests.begin() + static_cast<std::ptrdiff_t>(from), w->requests.end()};
}

}  // namespace

TEST(SecondLaunch, BringsTheHiddenMinimizedMainWindowForward) {
  const std::string id = apptest::unique_identifier();
  AppThread running([] { return app::assemble(); }, apptest::context(id));
  ASSERT_TRUE(running.built()) << running.built().error().message;
  ASSERT_TRUE(running.backend().wait_until_running());
  auto h = running.handle();
  // Closed (hidden) and minimized.
  ASSERT_FALSE(running.backend().close_button("main"));
  // The window is minimized on the main thread, and the test goes on after that has been done.
  apptest::on_main(h, [h] {
    auto w = h.get_window("main");
    ASSERT_TRUE(w);
    (void)w->minimize();
  });
  auto before = running.backend().window("main");
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->visible);
  EXPECT_TRUE(before->minimized);
  // Taken after the close and the minimize, so their requests do not count as effects of the later
  // launch.
  const std::size_t n = before->requests.size();

  // A later launch of the same application hands over and ends before any plugin of
  // the program is set up.
  auto log = std::make_shared<Log>();
  // Shared, because the lambda that sets it is copied into the builder and runs on the other
  // application's thread.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  AppThread later(
      [log, ended] {
        shell::Builder b = recorded(log);
        shell::single_instance::Options o;
        o.on_second_launch = &app::on_second_launch;
        // The usual ending would take the whole test program with it, the running instance
        // included. Setting a flag lets the test see that the guard wanted to end the process.
        o.end_process = [ended] { *ended = true; };
        // Takes just the hook from a new guard plugin with these options; the other fields of
        // plugins[0] stay as assembled.
        auto hook = shell::single_instance::init(std::move(o)).setup;
        b.plugins[0].setup = [log, hook](shell::AppHandle& a, const base::json& c) {
          // The assignment drops the wrapper that recorded() put around this hook, so the step has
          // to be recorded by hand.
          log->add("hook:single-instance");
          return hook(a, c);
        };
        return b;
      },
      apptest::context(id));
  // With end_process replaced the process lives on, and the build must still fail. The log then
  // shows that no second hook was reached.
  ASSERT_FALSE(later.built());
  EXPECT_TRUE(*ended);
  EXPECT_EQ(log->get(), (std::vector<std::string>{"menu", "hook:single-instance"}));
  EXPECT_TRUE(later.backend().window_labels().empty());

  // The handover is handled on the running application's side in its own time. The wait is for the
  // number of requests; the next line checks their order.
  ASSERT_TRUE(apptest::eventually([&] { return requests_after(running.backend(), n).size() >= 3; }));
  EXPECT_EQ(requests_after(running.backend(), n), (std::vector<std::string>{"unminimize", "show", "focus"}));
  auto after = running.backend().window("main");
  EXPECT_TRUE(after->visible);
  EXPECT_FALSE(after->minimized);
  EXPECT_TRUE(after->focused);
}

// The arguments hold a link that would otherwise be a valid target. The callback brings the window
// forward and nothing more: no script runs and no target is left pending.
TEST(SecondLaunch, TheCallbackIgnoresItsArguments) {
  AppThread running([] { return app::assemble(); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(running.built());
  ASSERT_TRUE(running.backend().wait_until_running());
  auto h = running.handle();
  const std::size_t scripts = running.backend().scripts("main").size();
  const std::size_t n = running.backend().window("main")->requests.size();
  // As the guard calls it: on a runtime thread.
  std::promise<void> done;
  // `done` is captured by reference, which holds because the test waits for it before leaving the
  // scope. The handle is copied, and the lambda is mutable so that it can be passed on as a
  // non-const value.
  ASSERT_TRUE(h.runtime().spawn([h, &done]() mutable {
    app::on_second_launch(h, {"tamo", "revuriz://open?path=/aufgaben", "--flag"}, "/somewhere");
    done.set_value();
  }));
  done.get_future().wait();
  ASSERT_TRUE(apptest::eventually([&] { return requests_after(running.backend(), n).size() >= 3; }));
  EXPECT_EQ(requests_after(running.backend(), n), (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(running.backend().scripts("main").size(), scripts);
  // The navigation state is read on the main thread, after the window requests have been seen.
  auto pending = apptest::on_main(h, [h] { return app::pending_target(*h.try_state<app::NavState>()); });
  EXPECT_FALSE(pending);
}

TEST(SecondLaunch, BeforeTheMainWindowExistsNothingChanges) {
  AppThread running(
      [] {
        shell::Builder b = app::assemble();
        // Succeeds without opening a window, so the application runs while "main" does not exist.
        b.setup = [](shell::AppHandle&) -> std::expected<void, shell::Error> { return {}; };
        return b;
      },
      apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(running.built());
  ASSERT_TRUE(running.backend().wait_until_running());
  auto h = running.handle();
  const auto shows = running.backend().application_shows();
  app::on_second_launch(h, {"tamo", "revuriz://open?path=%2Fnotizen"}, "/");
  // Gives the main thread a turn, so that anything the callback queued would show before the
  // checks.
  apptest::on_main(h, [] {});
  EXPECT_TRUE(running.backend().window_labels().empty());
  EXPECT_EQ(running.backend().application_shows(), shows);
}

namespace {

void launch_while_running(const std::string& id) {
  app::launch(app::assemble(), apptest::context(id), shell::headless::make_backend());
}

}  // namespace

// The child runs this body again up to the EXPECT_EXIT, so it has a running instance under the
// same identifier when the launch comes. IsEmpty applies to the whole error output, so even a
// single line there fails the test.
TEST_F(AssemblyDeathTest, ALaterLaunchEndsWith0AndWritesNothing) {
  const std::string id = apptest::unique_identifier();
  AppThread running([] { return app::assemble(); }, apptest::context(id));
  ASSERT_TRUE(running.built()) << running.built().error().message;
  ASSERT_TRUE(running.backend().wait_until_running());
  EXPECT_EXIT(launch_while_running(id), ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

TEST(SecondLaunch, AnotherIdentifierIsAnotherApplication) {
  AppThread running([] { return app::assemble(); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(running.built());
  ASSERT_TRUE(running.backend().wait_until_running());
  const std::size_t n = running.backend().window("main")->requests.size();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  AppThread other(
      [ended] {
        shell::Builder b = app::assemble();
        shell::single_instance::Options o;
        o.on_second_launch = &app::on_second_launch;
        o.end_process = [ended] { *ended = true; };
        // Replaces the guard plugin as a whole. If the two identifiers were mixed up, the flag
        // would be set and the build would fail, and the test program would not be ended.
        b.plugins[0] = shell::single_instance::init(std::move(o));
        return b;
      },
      apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(other.built()) << other.built().error().message;
  ASSERT_TRUE(other.backend().wait_until_running());
  EXPECT_FALSE(*ended);
  EXPECT_EQ(other.backend().window_labels(), std::vector<std::string>{"main"});
  apptest::on_main(running.handle(), [] {});
  // The running instance must not have been brought forward; the main thread had its turn just
  // before.
  EXPECT_TRUE(requests_after(running.backend(), n).empty());
}

TEST(SecondLaunch, ItsDeepLinksReachTheRunningInstanceThroughTheDeepLinkDelivery) {
  const std::string id = apptest::unique_identifier();
  AppThread running([] { return app::assemble(); }, apptest::context(id));
  ASSERT_TRUE(running.built());
  ASSERT_TRUE(running.backend().wait_until_running());
  auto h = running.handle();
  AppThread later(
      [] {
        shell::Builder b;
        shell::single_instance::Options o;
        // Does nothing, so the test program survives the handover and the failed build can be
        // checked.
        o.end_process = [] {};
        b.plugin(shell::single_instance::init(std::move(o)));
        // The later launch consists of the guard plugin and these arguments alone; what becomes of
        // the link is decided in the running instance. The path is decoded on the way, from
        // %2Faufgaben to /aufgaben.
        b.args = std::vector<std::string>{"tamo", "revuriz://open?path=%2Faufgaben"};
        return b;
      },
      apptest::context(id));
  ASSERT_FALSE(later.built());
  // The web application has not loaded yet: the target waits.
  ASSERT_TRUE(apptest::eventually([&] {
    // Asked again on each try and on the main thread, because the target may arrive some time
    // after the later launch has ended.
    return apptest::on_main(h, [h] { return app::pending_target(*h.try_state<app::NavState>()); }) ==
           std::optional<std::string>("/aufgaben");
  }));
}

// ---- the command bridge of the assembled application ----------------------------------------

namespace {

struct Calls {
  // Plugins add their calls from the application's side while the test reads the count.
  std::mutex mu;
  std::vector<std::string> seen;
};

// The assembled application whose program plugins record the calls that reach them.
shell::Builder recording_plugins(std::shared_ptr<Calls> calls) {
  shell::Builder b = app::assemble();
  for (auto& p : b.plugins) {
    // Plugins from outside the program keep their own command handlers.
    if (p.name.rfind("tamo-", 0) != 0) continue;
    p.on_command = [calls](shell::Invoke call) {
      {
        // The call is recorded before the reply is resolved, so a test that has its reply also
        // finds the right count. The lock is released before resolve, so the woken test does not
        // run into it.
        std::lock_guard lk(calls->mu);
        calls->seen.push_back(call.plugin + "|" + call.command);
      }
      call.reply.resolve(base::json{{"reached", call.plugin + "|" + call.command}});
    };
  }
  return b;
}

std::string app_url(std::string_view rest) { return "https://" + base::endpoints().app_host + std::string(rest); }

// Arguments that let each open command through the argument check, which comes before the plugin.
// With these in place a refusal in the admission test comes from the window or the address and not
// from a missing field. Commands without required arguments get an empty object.
base::json args_for(const std::string& cmd) {
  if (cmd == "event|listen") return {{"event", "tamo-recorder://state"}, {"handler", 7}};
  // The id is the handler number from the listen call above; the two must stay equal for unlisten
  // to find its subscription.
  if (cmd == "event|unlisten") return {{"event", "tamo-recorder://state"}, {"id", 7}};
  // Commands with required arguments.
  if (cmd == "tamo-app|diktat_gate") return {{"internal", false}};
  if (cmd == "tamo-app|settings_set") return {{"patch", base::json::object()}};
  if (cmd == "tamo-app|tamo_api_result") return {{"id", "1-0-0"}};
  if (cmd == "tamo-app|diktat_korrektur") return {{"id", 7}};
  if (cmd == "tamo-keyboard|set_accessory_bar_visible") return {{"visible", true}};
  if (cmd == "tamo-push|set_badge") return {{"count", 1}};
  const std::string id = "00000000-0000-4000-8000-000000000001";
  if (cmd == "tamo-recorder|start") {
    return {{"meetingId", id}, {"workerUrl", "https://x"}, {"uploadToken", "t"}, {"quality", "voice"}, {"wifiOnly", false}};
  }
  if (cmd == "tamo-recorder|set_token") return {{"meetingId", id}, {"uploadToken", "t"}};
  if (cmd == "tamo-recorder|continue" || cmd == "tamo-recorder|stop" || cmd == "tamo-recorder|discard" ||
      cmd == "tamo-recorder|upload_now") {
    return {{"meetingId", id}};
  }
  if (cmd == "tamo-recorder|open_settings") return {{"kind", "microphone"}};
  return base::json::object();
}

}  // namespace

// Every open command is called from every page in the table. Admission needs both the window
// "main" and an accepted address.
TEST(Bridge, AdmittedCallsReachThePluginsAndRefusedOnesNever) {
  auto calls = std::make_shared<Calls>();
  AppThread t([calls] { return recording_plugins(calls); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built()) << t.built().error().message;
  ASSERT_TRUE(t.backend().wait_until_running());
  auto h = t.handle();
  // A second window, whatever it shows, may call nothing.
  ASSERT_TRUE(apptest::on_main(h, [h] {
    shell::WindowOptions o;
    o.label = "popup";
    o.content = shell::WindowContent::app("index.html");
    return h.create_window(std::move(o)).has_value();
  }));

  struct Case {
    std::string window;
    std::string frame;
    bool admitted;
  };
  const std::vector<Case> pages = {
      {"main", app_url("/"), true},
      {"main", app_url("/meetings/1?a=b#c"), true},
      {"main", "tamo://localhost/index.html", true},
      {"main", "tamo://localhost/index.html?offline=1", true},
      {"popup", app_url("/"), false},
      {"popup", "tamo://localhost/index.html", false},
      {"main", "http://" + base::endpoints().app_host + "/", false},
      {"main", "https://" + base::endpoints().app_host + ":8443/", false},
      {"main", "https://other.example/", false},
  };
  std::vector<std::string> commands = app::capability::open_commands();
  for (const auto& page : pages) {
    for (const auto& cmd : commands) {
      SCOPED_TRACE(cmd + " from " + page.frame + " in " + page.window);
      std::size_t before;
      {
        // The count is read before and after each call. As the test waits for each reply before
        // the next call, the difference belongs to this one command.
        std::lock_guard lk(calls->mu);
        before = calls->seen.size();
      }
      auto reply = t.backend().page_call(page.window, cmd, args_for(cmd), page.frame).get();
      std::size_t after;
      {
        std::lock_guard lk(calls->mu);
        after = calls->seen.size();
      }
      if (!page.admitted) {
        EXPECT_FALSE(reply.ok);
        // The error is the one for a command that is not allowed and names it, so a failure for
        // another reason would not pass.
        EXPECT_EQ(reply.value, shell::bridge::not_allowed_error(cmd));
        EXPECT_EQ(after, before);
      } else if (cmd.rfind("event|", 0) == 0) {
        // The event commands are not recorded by a program plugin, so the reply itself is all
        // there is to check.
        EXPECT_TRUE(reply.ok) << reply.value.dump();
      } else {
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.value, (base::json{{"reached", cmd}}));
        // One more call than before: the command reached a plugin once, and the reply above shows
        // that it was the right one.
        EXPECT_EQ(after, before + 1);
      }
    }
  }
  // Closed commands, misspellings and tamo-files never reach a plugin.
  std::size_t before;
  {
    std::lock_guard lk(calls->mu);
    before = calls->seen.size();
  }
  // All of these are sent from an admitted page, so the command name alone is the reason for the
  // refusal. "Start" with a capital shows that case matters, and the others include commands of
  // plugins that the page may not use.
  for (const std::string cmd : {"tamo-app|settings_gte", "tamo-files|open", "tamo-recorder|Start", "window|close",
                                "event|emit", "opener|open_url", "updater|check", "dialog|message",
                                "deep-link|get_current"}) {
    auto reply = t.backend().page_call("main", cmd, base::json::object(), app_url("/")).get();
    EXPECT_FALSE(reply.ok) << cmd;
    EXPECT_EQ(reply.value, shell::bridge::not_allowed_error(cmd)) << cmd;
  }
  std::lock_guard lk(calls->mu);
  EXPECT_EQ(calls->seen.size(), before);
}

// Two plugins have a command named "start". The part before the bar has to pick the handler, so
// each reply must carry its own plugin's name.
TEST(Bridge, AuthAndRecorderStartAreTwoHandlers) {
  auto calls = std::make_shared<Calls>();
  AppThread t([calls] { return recording_plugins(calls); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  auto a = t.backend().page_call("main", "tamo-auth|start", base::json::object(), app_url("/")).get();
  auto r = t.backend().page_call("main", "tamo-recorder|start", args_for("tamo-recorder|start"), app_url("/")).get();
  EXPECT_EQ(a.value, (base::json{{"reached", "tamo-auth|start"}}));
  EXPECT_EQ(r.value, (base::json{{"reached", "tamo-recorder|start"}}));
}

TEST(Bridge, SubscribedPagesReceiveRecorderEvents) {
  AppThread t([] { return app::assemble(); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  auto h = t.handle();
  auto listen = t.backend().page_call("main", "event|listen", args_for("event|listen"), app_url("/")).get();
  ASSERT_TRUE(listen.ok) << listen.value.dump();
  ASSERT_TRUE(h.emit("tamo-recorder://state", base::json{{"recording", false}}));
  // emit returns before the page has necessarily received the event, so the test waits for the
  // first one.
  ASSERT_TRUE(apptest::eventually([&] { return !t.backend().page_events("main").empty(); }));
  auto events = t.backend().page_events("main");
  EXPECT_EQ(events.back().event, "tamo-recorder://state");
  EXPECT_EQ(events.back().payload, (base::json{{"recording", false}}));
  auto unlisten = t.backend().page_call("main", "event|unlisten", args_for("event|unlisten"), app_url("/")).get();
  EXPECT_TRUE(unlisten.ok);
  // The count is taken after the unlisten reply. The second event must leave it unchanged once the
  // main thread has had a turn.
  const std::size_t n = t.backend().page_events("main").size();
  ASSERT_TRUE(h.emit("tamo-recorder://state", base::json{{"recording", true}}));
  apptest::on_main(h, [] {});
  EXPECT_EQ(t.backend().page_events("main").size(), n);
}

TEST(Bridge, TheAssembledRecorderAnswersItsCommands) {
  AppThread t([] { return app::assemble(); }, apptest::context(apptest::unique_identifier()));
  ASSERT_TRUE(t.built());
  ASSERT_TRUE(t.backend().wait_until_running());
  auto state = t.backend().page_call("main", "tamo-recorder|state", base::json::object(), app_url("/")).get();
  EXPECT_TRUE(state.ok);
  // A fresh application answers with an empty list, not with null or a missing field.
  EXPECT_EQ(state.value, (base::json{{"recordings", base::json::array()}}));
  // The desktop has no privacy panes; an argument of the wrong type never reaches the plugin.
  auto panes = t.backend().page_call("main", "tamo-recorder|open_settings", {{"kind", "microphone"}}, app_url("/")).get();
  EXPECT_EQ(panes.value, (base::json{{"error", "unavailable"}}));
  auto typed = t.backend().page_call("main", "tamo-recorder|stop", {{"meetingId", 7}}, app_url("/")).get();
  EXPECT_FALSE(typed.ok);
  // The plugin's own errors are objects such as {"error": "unavailable"}. A plain string shows
  // that the refusal came from the argument check in front of it.
  EXPECT_TRUE(typed.value.is_string()) << typed.value.dump();
}
