// The push plugin's commands as the page calls them, the badge, local notifications and
// taps, on the simulated notification service and dock.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/nav.hpp"
#include "desktop/sim.hpp"
#include "notify/desktop.hpp"
#include "notify/sim.hpp"
#include "support/dbus_mock.hpp"
#include "support/need.hpp"
#include "tamo_push/macos.hpp"
#include "tamo_push/tamo_push.hpp"
#include "tamo_push/testing.hpp"
#include "window_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace macos = tamo_push::macos;
using platform::notify::Authorization;
using namespace std::chrono_literals;

// 64 characters is the length the register test expects to succeed; the same letter 63 times is
// answered there with "unavailable".
const std::string kToken(64, 'a');

// The simulators go into a macos::Platform before the application starts, and the test keeps
// shared pointers to them. It can therefore change permissions and read what was posted while the
// application runs.
class Push : public apptest::MainWindowApp {
 protected:
  // The order matters. prepare() must come before install(), because install() asks
  // notifications() for the service and a derived fixture creates it in prepare(). The base SetUp
  // comes last, so the application starts with the platform already in place.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/tamo-push-app-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::ofstream(root / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    notes->set_authorization(Authorization::authorized);
    prepare();
    install();
    tamo_push::testing::reset();
    apptest::MainWindowApp::SetUp();
  }
  // The base class goes first, so the platform is replaced by an empty one and the directory
  // removed after the application's own teardown.
  void TearDown() override {
    apptest::MainWindowApp::TearDown();
    macos::install_platform({});
    tamo_push::testing::reset();
    // With an error_code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Before the application starts.
  virtual void prepare() {}
  // A derived fixture returns another service here. install() calls it during SetUp, so the object
  // must exist by the end of prepare().
  virtual std::shared_ptr<platform::notify::Notifications> notifications() { return notes; }
  void install() {
    macos::Platform p;
    p.notifications = notifications();
    p.dock = dock;
    p.bundle = root / "Tamo.app";
    p.machine_id_files = {root / "machine-id"};
    // Tests without an answer wait these limits out in full, so each such step costs about 300 ms.
    // A test that must tell a limit from another ending raises the one it needs.
    p.waits = {.status_permission = 300ms, .register_permission = 300ms, .token = 300ms};
    macos::install_platform(std::move(p));
  }
  // Writes the profile at the path below the bundle that install() configures. Tests call it after
  // the application has started and expect register to see it without a new install().
  // "development" comes back as environment "sandbox".
  void with_profile(std::string_view value) {
    fs::create_directories(root / "Tamo.app/Contents");
    std::ofstream(root / "Tamo.app/Contents/embedded.provisionprofile")
        << "<key>aps-environment</key><string>" << value << "</string>";
  }
  // Blocks the test's thread until the reply is there. A test that has to act while the command is
  // still open needs call_async.
  shell::bridge::Reply call(const std::string& cmd, base::json args = base::json::object()) {
    return be().page_call("main", "tamo-push|" + cmd, args, apptest::app_url("/")).get();
  }
  std::future<shell::bridge::Reply> call_async(const std::string& cmd) {
    return be().page_call("main", "tamo-push|" + cmd, base::json::object(), apptest::app_url("/"));
  }

  fs::path root;
  std::shared_ptr<platform::notify::sim::SimNotifications> notes =
      std::make_shared<platform::notify::sim::SimNotifications>();
  std::shared_ptr<platform::desktop::sim::SimDock> dock = std::make_shared<platform::desktop::sim::SimDock>();
};

TEST_F(Push, StatusAnswersTheDeviceIdAndThePermission) {
  const auto first = call("status");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["permission"], "granted");
  const std::string id = first.value["deviceId"];
  EXPECT_TRUE(tamo_push::is_valid_device_id(id)) << id;
  // Exactly the two fields checked above, so an added field fails here.
  EXPECT_EQ(first.value.size(), 2u);

  notes->set_authorization(Authorization::denied);
  EXPECT_EQ(call("status").value["permission"], "denied");
  notes->set_authorization(Authorization::not_determined);
  EXPECT_EQ(call("status").value["permission"], "notDetermined");
  // No answer within the wait.
  notes->set_deferred(true);
  const auto late = call("status");
  EXPECT_EQ(late.value["permission"], "notDetermined");
  // The id stays the same through every change of permission and also when the permission question
  // gets no answer.
  EXPECT_EQ(late.value["deviceId"], id);
}

// Both commands are sent before either reply is read, so the second may arrive while the first is
// still creating the id in the fresh directory. Both must end with the same one.
TEST_F(Push, TwoCommandsOnAFreshInstallationReportOneId) {
  auto a = call_async("status");
  auto b = call_async("status");
  const auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok && rb.ok);
  EXPECT_EQ(ra.value["deviceId"], rb.value["deviceId"]);
}

TEST_F(Push, RegisterWithoutAProfileIsUnavailableBeforeAnyQuestion) {
  const auto r = call("register");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, (base::json{{"error", "unavailable"}}));
  // The count of permission questions stays at zero: a missing profile is noticed before the user
  // is asked anything.
  EXPECT_EQ(notes->requests(), 0u);
}

// Each row drives one register through two stages, the permission question and the token. The
// first stage that fails decides the error, so the rows that stop at the permission need no token.
TEST_F(Push, RegisterAnswersForEachTurnOfThePermissionAndTheToken) {
  with_profile("development");
  struct Case {
    const char* name;
    bool ask_answer;
    // When true, the simulator holds its answer back, and register runs into the
    // register_permission wait.
    bool answer_defer;
    // The outer optional says whether the test delivers a result at all; empty means the token
    // wait runs out. The inner value is either the token text or the registration's error.
    std::optional<macos::TokenResult> token;
    base::json error;  // null: success
  } cases[] = {
      {"denied", false, false, std::nullopt, {{"error", "denied"}}},
      {"no answer to the question", true, true, std::nullopt, {{"error", "timeout"}}},
      {"granted, no token", true, false, std::nullopt, {{"error", "timeout"}}},
      {"registration failed", true, false, std::unexpected(std::string("unavailable")), {{"error", "unavailable"}}},
      {"token of the wrong shape", true, false, std::string(63, 'a'), {{"error", "unavailable"}}},
      {"token", true, false, kToken, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an undecided permission, whatever the case before it left behind.
    notes->set_authorization(Authorization::not_determined);
    notes->set_request_answer(c.ask_answer);
    notes->set_deferred(c.answer_defer);
    {
      // A sender left by an earlier case would satisfy the has_value() check below before this
      // case's register is waiting, and the token would then go to the wrong wait.
      std::lock_guard lk(macos::PENDING.mu);
      macos::PENDING.sender.reset();
    }
    // The reply depends on finish() further down, so a blocking call here could end in nothing but
    // the time limit.
    auto reply = call_async("register");
    if (c.token) {
      // The result may be handed over only once register has stored its sender; before that there
      // is no one to receive it.
      ASSERT_TRUE(apptest::eventually([] {
        std::lock_guard lk(macos::PENDING.mu);
        return macos::PENDING.sender.has_value();
      }));
      macos::finish(*c.token);
    }
    const auto r = reply.get();
    // Releases the answer held back in the deferred case so that it cannot arrive during the next
    // one. It has to follow reply.get(), or the question would be answered before its limit.
    notes->set_deferred(false);
    notes->run_pending();
    if (c.error.is_null()) {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value["bundleId"], base::endpoints().app_identifier);
      EXPECT_EQ(r.value["environment"], "sandbox");
      EXPECT_EQ(r.value["token"], kToken);
      EXPECT_TRUE(tamo_push::is_valid_device_id(r.value["deviceId"].get<std::string>()));
      EXPECT_EQ(r.value.size(), 4u);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, c.error);
    }
  }
}

// Covers the token wait ending because its sender was replaced, which gives the same "timeout"
// reply as a limit that runs out. The elapsed time tells the two apart.
TEST_F(Push, ALaterRegisterTakesOverTheTokenWait) {
  with_profile("production");
  install();
  {
    // Changes a copy of the installed platform, so the simulators and the other waits stay as they
    // were. With 20 s for the token, a reply within 10 s cannot come from the limit.
    auto p = *macos::platform();
    p.waits.token = 20s;
    macos::install_platform(p);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto first = call_async("register");
  // Without this wait the replacement below could come first, and the register would then store
  // its own sender over it.
  ASSERT_TRUE(apptest::eventually([] {
    std::lock_guard lk(macos::PENDING.mu);
    return macos::PENDING.sender.has_value();
  }));
  {
    // Replace the sender as a second register does: the first one's wait ends at once.
    auto [tx, rx] = shell::oneshot::channel<macos::TokenResult>();
    std::lock_guard lk(macos::PENDING.mu);
    // emplace destroys the first sender, which ends the wait on its receiver. The new receiver
    // lives just until the end of this block.
    macos::PENDING.sender.emplace(std::move(tx));
  }
  EXPECT_EQ(first.get().value, (base::json{{"error", "timeout"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "not by the time limit";
  macos::finish(std::string(kToken));  // the replaced receiver is gone: dropped
}

// The rows give the label rule: 150000 is capped to 99999, 3 shows as it is, and 0 shows the
// bullet when the update mark is set and no label when it is not.
TEST_F(Push, SetBadgeCapsAndShowsTheMarkWhenTheCountIsZero) {
  struct Case {
    base::json count;
    bool mark;
    std::optional<std::string> label;
  } cases[] = {
      {150000, false, "99999"}, {3, false, "3"}, {0, true, "\u2022"}, {0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count.dump());
    macos::UPDATE_MARK.store(c.mark);
    // The label may change after the reply has come, so the test waits for the list of labels to
    // grow. Looking at label() alone could read the value of the row before.
    const auto before = dock->labels().size();
    const auto r = call("set_badge", {{"count", c.count}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, base::json::object());
    ASSERT_TRUE(apptest::eventually([&] { return dock->labels().size() > before; }));
    EXPECT_EQ(dock->label(), c.label);
  }
  // A negative number, text, a fraction and a missing count are all refused rather than rounded or
  // converted.
  for (const base::json& bad : {base::json(-1), base::json("3"), base::json(1.5)})
    EXPECT_FALSE(call("set_badge", {{"count", bad}}).ok) << bad.dump();
  EXPECT_FALSE(call("set_badge").ok);
}

// The count is kept when set_badge runs off the main thread, but the dock is not touched.
// show_badge on the main thread then shows the kept 7.
TEST_F(Push, BadgeSetOffTheMainThreadShowsAtTheNextShow) {
  const auto before = dock->labels().size();
  macos::set_badge(7);  // the test's thread
  EXPECT_EQ(dock->labels().size(), before);
  apptest::on_main(handle, [] { macos::show_badge(); });
  EXPECT_EQ(dock->label(), "7");
}

TEST_F(Push, OpenSettingsIsUnavailable) {
  EXPECT_EQ(call("open_settings").value, (base::json{{"error", "unavailable"}}));
}

TEST_F(Push, LocalNotificationCarriesItsTargetOnlyWhenAllowed) {
  // The outcome comes through a callback, and the future makes the test wait for it before it
  // looks at what was posted.
  std::promise<bool> posted;
  macos::post_local("tamo-update-2.6.0", "Update", "Tamo 2.6.0 is ready", "revuriz://update",
                    [&](bool ok) { posted.set_value(ok); });
  EXPECT_TRUE(posted.get_future().get());
  auto p = notes->posted();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].notification.id, "tamo-update-2.6.0");
  EXPECT_EQ(p[0].notification.target, "revuriz://update");
  EXPECT_TRUE(p[0].notification.actions.empty());

  notes->set_authorization(Authorization::not_determined);
  std::promise<bool> refused;
  macos::post_local_actions("b", "t", "x", "/meetings", {{"reply", "Reply"}}, [&](bool ok) { refused.set_value(ok); });
  EXPECT_FALSE(refused.get_future().get());
  // Still the one notification from above: without permission the callback gets false and nothing
  // is added.
  EXPECT_EQ(notes->posted().size(), 1u);
}

TEST_F(Push, TapsNavigateOnTheMainThread) {
  // The handler may be installed after SetUp has returned, and a tap before that would have no one
  // to take it.
  ASSERT_TRUE(apptest::eventually([&] { return notes->has_tap_handler(); }));
  auto state = handle.try_state<tamo_app_lib::NavState>();
  ASSERT_TRUE(state);
  // The rows show how a target is formed. An action name is appended as a fragment, so "reply" on
  // "/meetings" gives "/meetings#reply"; an empty or default action adds nothing. A full address
  // of the application is cut down to path and query, so "#frag" is dropped.
  struct Case {
    platform::notify::Tap tap;
    std::optional<std::string> target;
  } cases[] = {
      {{"/meetings", ""}, "/meetings"},
      {{"/meetings", "reply"}, "/meetings#reply"},
      {{"/notizen", "com.apple.UNNotificationDefaultActionIdentifier"}, "/notizen"},
      {{apptest::app_url("/aufgaben?x=1#frag"), ""}, "/aufgaben?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tap.target + " " + c.tap.action);
    const auto before = requests().size();
    ASSERT_TRUE(notes->tap(c.tap));
    // The tap is handled later on the main thread, so the target is read after at least three new
    // window requests have been seen.
    ASSERT_TRUE(apptest::eventually([&] { return apptest::tail(requests(), before).size() >= 3; }));
    EXPECT_EQ(tamo_app_lib::pending_target(*state), c.target);
  }
  // Without a target nothing is handed on.
  const auto before = requests().size();
  ASSERT_TRUE(notes->tap({"", "reply"}));
  // Gives the main thread a turn, so that the comparison does not run ahead of work the tap may
  // have queued.
  apptest::on_main(handle, [] {});
  EXPECT_EQ(requests().size(), before);
}

TEST_F(Push, UpdateTapOpensThePopover) {
  apptest::ServicesGuard guard;
  std::atomic<int> opened_on_main{0};
  tamo_app_lib::services().updates_app = [this] { return std::optional<shell::AppHandle>(handle); };
  // Counts calls made on the main thread; a call from another thread leaves the counter at 0 and
  // the test fails.
  tamo_app_lib::services().open_popover_soon = [&](const shell::AppHandle& app) {
    if (app.is_main_thread()) ++opened_on_main;
  };
  ASSERT_TRUE(apptest::eventually([&] { return notes->has_tap_handler(); }));
  ASSERT_TRUE(notes->tap({"revuriz://update", ""}));
  EXPECT_TRUE(apptest::eventually([&] { return opened_on_main.load() == 1; }));
}

class PushNotAllowed : public Push {
 protected:
  // SetUp has already set the permission to authorized, so this runs late enough to override it
  // and early enough for the application to start undecided.
  void prepare() override { notes->set_authorization(Authorization::not_determined); }
};

TEST_F(PushNotAllowed, NoTapHandlerUntilAllowedThenRegisterInstallsIt) {
  apptest::on_main(handle, [] {});
  EXPECT_FALSE(notes->has_tap_handler());
  with_profile("production");
  notes->set_request_answer(true);
  // The permission is granted but no token is delivered, hence the timeout. The tap handler must
  // appear all the same, so it depends on the permission and not on a finished registration.
  EXPECT_EQ(call("register").value, (base::json{{"error", "timeout"}}));
  EXPECT_TRUE(apptest::eventually([&] { return notes->has_tap_handler(); }));
}

// The same paths on the desktop notification service (the mock of python3-dbusmock).
class PushOnTheDesktop : public Push {
 protected:
  // Leaving this function early does not stop Push::SetUp(), which goes on to install() with
  // whatever notifications() returns by then, possibly null.
  void prepare() override {
    auto b = support::DbusMock::start();
    if (!b) TAMO_NEED_SERVICE(b.error());
    bus = std::move(*b);
    auto t = bus->add_template("notification_daemon", "org.freedesktop.Notifications",
                               R"({"capabilities": "body actions"})");
    ASSERT_TRUE(t) << t.error();
    // The address of the private bus keeps the test away from the notification service of the
    // user's own session.
    desktop = std::make_shared<platform::notify::DesktopNotifications>(
        platform::notify::DesktopOptions{.bus_address = bus->address()});
  }
  void SetUp() override {
    Push::SetUp();
    // Checked again because prepare() can end without a bus while Push::SetUp() still runs to its
    // end.
    if (!bus) TAMO_NEED_SERVICE("no private bus for the notification service");
  }
  // The application and the installed platform let go of the service first, then the fixture does.
  // The bus is a member and outlives this function, so it is still there while the client is
  // released.
  void TearDown() override {
    Push::TearDown();
    desktop.reset();
  }
  std::shared_ptr<platform::notify::Notifications> notifications() override { return desktop; }
  // Has the mock send ActionInvoked as if the user had clicked. The signature "us" must match the
  // two variants in the array: the notification's number, then the action key.
  void emit_action(guint32 id, const char* key) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&b, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&b, "v", g_variant_new_string(key));
    auto r = bus->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                       "EmitSignal",
                       g_variant_new("(sss@av)", "org.freedesktop.Notifications", "ActionInvoked", "us",
                                     g_variant_builder_end(&b)));
    ASSERT_TRUE(r) << r.error();
    // The reply belongs to the caller and has to be released. The arguments need no such step,
    // since g_variant_new and the builder calls consume their floating references.
    g_variant_unref(*r);
  }
  // Blocks until the callback has run, which also keeps the promise on this stack alive for as
  // long as the callback refers to it.
  bool post(const std::string& id, const std::string& url, std::vector<platform::notify::Action> actions) {
    std::promise<bool> p;
    macos::post_local_actions(id, "Title", "Body", url, actions, [&](bool ok) { p.set_value(ok); });
    return p.get_future().get();
  }

  std::unique_ptr<support::DbusMock> bus;
  std::shared_ptr<platform::notify::DesktopNotifications> desktop;
};

TEST_F(PushOnTheDesktop, ActionInvokedReachesTheTapFunctionOnTheMainThread) {
  EXPECT_EQ(call("status").value["permission"], "granted");
  ASSERT_TRUE(post("a", "/meetings", {{"reply", "Antworten"}}));  // the service's id 1
  ASSERT_TRUE(post("b", "/notizen", {}));                         // id 2
  auto state = handle.try_state<tamo_app_lib::NavState>();
  ASSERT_TRUE(state);
  // The numbers follow the order of the two posts above. Number 1 is used twice, so a first action
  // must not make the application forget the notification's target.
  struct Case {
    guint32 id;
    const char* key;
    const char* target;
  } cases[] = {{1, "reply", "/meetings#reply"}, {1, "default", "/meetings"}, {2, "default", "/notizen"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto before = requests().size();
    emit_action(c.id, c.key);
    ASSERT_TRUE(apptest::eventually([&] { return apptest::tail(requests(), before).size() >= 3; }));
    EXPECT_EQ(tamo_app_lib::pending_target(*state), c.target);
  }
}

TEST_F(PushOnTheDesktop, UpdateAnnouncementTapOpensThePopoverOnTheMainThread) {
  apptest::ServicesGuard guard;
  std::atomic<int> opened_on_main{0};
  tamo_app_lib::services().updates_app = [this] { return std::optional<shell::AppHandle>(handle); };
  tamo_app_lib::services().open_popover_soon = [&](const shell::AppHandle& app) {
    if (app.is_main_thread()) ++opened_on_main;
  };
  ASSERT_TRUE(post("tamo-update-2.6.0", "revuriz://update", {}));
  // A fresh mock numbers from 1, and the announcement is the first post of this test.
  emit_action(1, "default");
  EXPECT_TRUE(apptest::eventually([&] { return opened_on_main.load() == 1; }));
}

TEST_F(PushOnTheDesktop, WithoutAServiceNothingIsPostedAndPermissionIsNotDetermined) {
  bus->stop_mocks();
  // Waits until the name has no owner, so the next post cannot still reach the mock while it is
  // shutting down.
  ASSERT_TRUE(bus->wait_owner("org.freedesktop.Notifications", false));
  EXPECT_FALSE(post("a", "/meetings", {}));
  EXPECT_EQ(call("status").value["permission"], "notDetermined");
}

}  // namespace
