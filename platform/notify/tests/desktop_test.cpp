// The freedesktop notification service as the backend speaks to it, against the mock
// service of python3-dbusmock on a private bus.
#include "notify/desktop.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/dbus_mock.hpp"
#include "support/eventually.hpp"
#include "support/need.hpp"

namespace platform::notify {
namespace {

using namespace std::chrono_literals;
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

using support::eventually;

// One Notify call as the service received it, reduced to the arguments the tests check.
struct NotifyCall {
  std::string app_name;
  guint32 replaces = 0;
  std::string summary, body;
  // Flat list of id and title in turn, as sent: {"default", "", "reply", "Antworten"} is two
  // actions.
  std::vector<std::string> actions;
  std::string desktop_entry;
};

// Gives each test its own bus, mock service and backend, so notification ids start again from 1.
// Taps arrive on the backend's thread and are collected under mu; tests read them through seen().
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = support::DbusMock::start();
    if (!b) TAMO_NEED_SERVICE(b.error());
    bus = std::move(*b);
    // Without "body-markup" among the capabilities, the backend sends bodies unescaped.
    auto t = bus->add_template("notification_daemon", kName, R"({"capabilities": "body actions"})");
    if (!t) TAMO_NEED_SERVICE(t.error());
    backend = std::make_unique<DesktopNotifications>(DesktopOptions{.bus_address = bus->address()});
    backend->set_tap_handler([this](const Tap& t) {
      std::lock_guard lk(mu);
      taps.push_back(t);
    });
  }
  // Ends the backend's thread before the members go. Left to member destruction, taps and mu would
  // be destroyed first, while the handler could still use them.
  void TearDown() override { backend.reset(); }

  // Reads the mock's whole log of Notify calls afresh each time, so tests can poll it; a failed
  // call gives an empty list.
  std::vector<NotifyCall> notify_calls() {
    std::vector<NotifyCall> out;
    auto r = bus->call(kName, kPath, "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"));
    if (!r) return out;
    GVariant* calls = g_variant_get_child_value(*r, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* call = g_variant_get_child_value(calls, i);
      // Child 1 of a log entry holds the call's arguments, each boxed in a variant.
      GVariant* args = g_variant_get_child_value(call, 1);
      // Unboxes argument k. The caller owns the returned reference and must unref it.
      auto arg = [&](gsize k) {
        GVariant* boxed = g_variant_get_child_value(args, k);
        GVariant* v = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return v;
      };
      NotifyCall c;
      // The positions follow the tuple that the backend's show() builds. Positions 2 and 7, there
      // an empty string and -1, are not read.
      GVariant* v = arg(0);
      c.app_name = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      v = arg(1);
      c.replaces = g_variant_get_uint32(v);
      g_variant_unref(v);
      v = arg(3);
      c.summary = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      v = arg(4);
      c.body = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      v = arg(5);
      for (gsize k = 0; k < g_variant_n_children(v); ++k) {
        GVariant* s = g_variant_get_child_value(v, k);
        c.actions.push_back(g_variant_get_string(s, nullptr));
        g_variant_unref(s);
      }
      g_variant_unref(v);
      v = arg(6);
      const gchar* entry = nullptr;
      // "&s" borrows the string from v, so it is copied into c before v is released.
      if (g_variant_lookup(v, "desktop-entry", "&s", &entry)) c.desktop_entry = entry;
      g_variant_unref(v);
      out.push_back(std::move(c));
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(*r);
    return out;
  }

  void emit(const char* signal, GVariant* args) {
    // The mock needs the signal's argument types: id and action key for ActionInvoked, id and
    // reason otherwise.
    const char* signature = g_str_equal(signal, "ActionInvoked") ? "us" : "uu";
    auto r = bus->call(kName, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
                       g_variant_new("(sss@av)", "org.freedesktop.Notifications", signal, signature, args));
    // A fatal assertion returns from the function it stands in, which works here because emit()
    // returns void.
    ASSERT_TRUE(r) << r.error();
    g_variant_unref(*r);
  }
  // GVariant "av" of the signal's arguments.
  static GVariant* av(std::initializer_list<GVariant*> items) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    // "v" boxes each item and takes over its floating reference; the finished array is floating
    // too, and emit() consumes it.
    for (GVariant* i : items) g_variant_builder_add(&b, "v", i);
    return g_variant_builder_end(&b);
  }

  // Blocks until the backend's thread has answered. Tasks run there in the order they were queued,
  // so the answer also shows that earlier posts have been handed to the connection or dropped.
  Authorization authorization() {
    std::promise<Authorization> p;
    backend->get_authorization([&](Authorization a) { p.set_value(a); });
    return p.get_future().get();
  }
  bool request() {
    std::promise<bool> p;
    backend->request_authorization([&](bool g) { p.set_value(g); });
    return p.get_future().get();
  }
  std::vector<Tap> seen() {
    std::lock_guard lk(mu);
    return taps;
  }

  std::unique_ptr<support::DbusMock> bus;
  std::unique_ptr<DesktopNotifications> backend;
  std::mutex mu;
  std::vector<Tap> taps;
};

TEST_F(Desktop, AuthorizedWhileTheServiceAnswersAndPostsWithItsActions) {
  EXPECT_EQ(authorization(), Authorization::authorized);
  EXPECT_TRUE(request());
  backend->post({"tamo-update-2.6.0", "Update", "Tamo 2.6.0", "revuriz://update", {{"reply", "Antworten"}}});
  // The backend learns the service's id only from the reply to this call; posting both at once
  // could send the second with replaces 0 instead of 1.
  ASSERT_TRUE(eventually([&] { return notify_calls().size() == 1; }));
  // The same id replaces the earlier notification; another id does not.
  backend->post({"tamo-update-2.6.0", "Update", "Tamo 2.6.1", "revuriz://update"});
  ASSERT_TRUE(eventually([&] { return notify_calls().size() == 2; }));
  backend->post({"other", "Other", "no target"});
  ASSERT_TRUE(eventually([&] { return notify_calls().size() == 3; }));
  const auto calls = notify_calls();
  EXPECT_EQ(calls[0].app_name, "Tamo");
  EXPECT_EQ(calls[0].desktop_entry, "tamo");
  EXPECT_EQ(calls[0].summary, "Update");
  EXPECT_EQ(calls[0].body, "Tamo 2.6.0");
  EXPECT_EQ(calls[0].replaces, 0u);
  // A target adds the "default" pair ahead of the notification's own actions.
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "", "reply", "Antworten"}));
  EXPECT_EQ(calls[1].replaces, 1u);
  EXPECT_EQ(calls[1].body, "Tamo 2.6.1");
  EXPECT_EQ(calls[1].actions, (std::vector<std::string>{"default", ""}));
  EXPECT_EQ(calls[2].replaces, 0u);
  // With neither a target nor actions there is nothing to invoke, not even "default".
  EXPECT_TRUE(calls[2].actions.empty());
}

TEST_F(Desktop, ActionsReportTheTargetUntilTheNotificationCloses) {
  backend->post({"a", "Meeting", "Starts now", "/meetings", {{"join", "Join"}}});
  backend->post({"b", "Plain", "no target"});
  // The mock numbers notifications in order of arrival, so "a" is 1 and "b" is 2.
  ASSERT_TRUE(eventually([&] { return notify_calls().size() == 2; }));
  emit("ActionInvoked", av({g_variant_new_uint32(1), g_variant_new_string("join")}));
  emit("ActionInvoked", av({g_variant_new_uint32(1), g_variant_new_string("default")}));
  emit("ActionInvoked", av({g_variant_new_uint32(2), g_variant_new_string("default")}));  // no target
  emit("ActionInvoked", av({g_variant_new_uint32(9), g_variant_new_string("default")}));  // not ours
  ASSERT_TRUE(eventually([&] { return seen().size() >= 2; }));
  // Closing 1 makes the backend forget its target, so the "join" emitted next must report nothing.
  emit("NotificationClosed", av({g_variant_new_uint32(1), g_variant_new_uint32(2)}));
  emit("ActionInvoked", av({g_variant_new_uint32(1), g_variant_new_string("join")}));
  // A later notification's tap shows the earlier signals have all been handled.
  backend->post({"c", "Later", "x", "/notizen"});
  ASSERT_TRUE(eventually([&] { return notify_calls().size() == 3; }));
  emit("ActionInvoked", av({g_variant_new_uint32(3), g_variant_new_string("default")}));
  ASSERT_TRUE(eventually([&] { return seen().size() >= 3; }));
  const auto t = seen();
  // An exact count: a tap reported for the closed notification, for the one without a target or
  // for the unknown id would make it larger.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].target, "/meetings");
  EXPECT_EQ(t[0].action, "join");
  EXPECT_EQ(t[1].target, "/meetings");
  EXPECT_EQ(t[1].action, "");
  EXPECT_EQ(t[2].target, "/notizen");
}

TEST_F(Desktop, BodyIsEscapedOnlyForAServiceThatReadsMarkup) {
  backend->post({"plain", "Update <b>", "Tamo 2.6 <a href=\"x\">&</a>"});
  ASSERT_TRUE(eventually([&] { return notify_calls().size() == 1; }));
  EXPECT_EQ(notify_calls()[0].body, "Tamo 2.6 <a href=\"x\">&</a>");
  // The title is passed on as it is; only the body is ever escaped.
  EXPECT_EQ(notify_calls()[0].summary, "Update <b>");

  // Another service takes over, one that reads markup; the same id is not a replacement
  // for it.
  bus->stop_mocks();
  ASSERT_TRUE(bus->wait_owner(kName, false));
  // GetServerInformation now fails, which the backend reports as undecided rather than denied.
  EXPECT_EQ(authorization(), Authorization::not_determined);
  ASSERT_TRUE(bus->add_template("notification_daemon", kName, R"({"capabilities": "body body-markup actions"})"));
  EXPECT_EQ(authorization(), Authorization::authorized);
  backend->post({"plain", "Update", "again"});
  backend->post({"marked", "Update", "Tamo 2.6 <a href=\"x\">&</a>"});
  // The new mock keeps its own log, so only the two posts made to it are counted.
  ASSERT_TRUE(eventually([&] { return notify_calls().size() == 2; }));
  // "plain" had an id at the first service, but the change of owner cleared the backend's map, so
  // 0 is sent.
  EXPECT_EQ(notify_calls()[0].replaces, 0u);
  EXPECT_EQ(notify_calls()[1].body, "Tamo 2.6 &lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
}

TEST_F(Desktop, WithoutAServiceNothingIsAuthorizedOrPosted) {
  bus->stop_mocks();
  ASSERT_TRUE(bus->wait_owner(kName, false));
  EXPECT_EQ(authorization(), Authorization::not_determined);
  EXPECT_FALSE(request());
  // The connection to the bus still stands; it is the Notify call that fails, and its error is
  // dropped.
  backend->post({"a", "t", "b", "/x"});  // goes nowhere, and nothing hangs
  // This task is queued behind the post on the same thread, so an answer shows the post did not
  // block it.
  EXPECT_EQ(authorization(), Authorization::not_determined);
}

// A backend let go of at once, before its thread has begun to run its loop, still stops
// (no service needed: nothing is asked of it).
TEST(DesktopLifetime, ABackendEndedAtOnceStops) {
  // Shared with the detached thread, which may outlive the test if the wait below runs out.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([done] {
    // Each turn builds a backend and destroys it at once. Whether the destructor comes before the
    // loop runs depends on scheduling, hence the many turns.
    for (int i = 0; i < 200; ++i) DesktopNotifications backend(DesktopOptions{.bus_address = "unix:path=/nonexistent"});
    done->set_value();
  }).detach();
  // The bounded wait turns a hang into a failure; a future from a promise does not block when
  // destroyed.
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "a backend ended at once never stopped its thread";
}

}  // namespace
}  // namespace platform::notify
