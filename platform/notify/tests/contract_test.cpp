// What every notification backend does alike, run on the simulated backend and on the
// desktop backend against the mock notification service: an allowed application posts,
// and a tap reports the notification's target with the action (empty for the default)
// to the handler in force, and to no one once the handler is cleared.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "notify/desktop.hpp"
#include "notify/sim.hpp"
#include "support/dbus_mock.hpp"
#include "support/eventually.hpp"
#include "support/need.hpp"

namespace platform::notify {
namespace {

using namespace std::chrono_literals;

// Drives one backend: makes it allowed, and answers its n-th posted notification (from 0).
struct Driver {
  virtual ~Driver() = default;
  virtual Notifications& backend() = 0;
  virtual std::optional<std::string> allow() = 0;  // why not, when it cannot be
  virtual std::size_t posted() = 0;
  virtual void answer(std::size_t nth, const std::string& action) = 0;
};

// Taps run on the test's own thread here, so an answer has been handled by the time answer()
// returns.
struct SimDriver : Driver {
  sim::SimNotifications n;
  Notifications& backend() override { return n; }
  std::optional<std::string> allow() override {
    n.set_authorization(Authorization::authorized);
    return std::nullopt;
  }
  std::size_t posted() override { return n.posted().size(); }
  void answer(std::size_t nth, const std::string& action) override {
    // at() throws when nothing was posted at that index. The result of tap() is ignored because
    // the contract also answers once no handler is set.
    n.tap({n.posted().at(nth).notification.target, action});
  }
};

// The backend is declared after the bus and so destroyed before it, its thread joined while the
// bus object still exists. backend() may be called only after allow() has succeeded, since n is
// null until then.
struct DesktopDriver : Driver {
  std::unique_ptr<support::DbusMock> bus;
  std::unique_ptr<DesktopNotifications> n;
  Notifications& backend() override { return *n; }
  std::optional<std::string> allow() override {
    auto b = support::DbusMock::start();
    if (!b) return b.error();
    bus = std::move(*b);
    auto t = bus->add_template("notification_daemon", "org.freedesktop.Notifications",
                               R"({"capabilities": "body actions"})");
    if (!t) return t.error();
    n = std::make_unique<DesktopNotifications>(DesktopOptions{.bus_address = bus->address()});
    return std::nullopt;
  }
  std::size_t posted() override {
    auto r = bus->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                       "GetMethodCalls", g_variant_new("(s)", "Notify"));
    // A failed call counts as nothing posted, so a polling test just tries again.
    if (!r) return 0;
    GVariant* calls = g_variant_get_child_value(*r, 0);
    const std::size_t count = g_variant_n_children(calls);
    g_variant_unref(calls);
    g_variant_unref(*r);
    return count;
  }
  // Emits the signal a real service would send. For the first notification and an empty action it
  // carries (1, "default"), which the backend turns back into an empty action.
  void answer(std::size_t nth, const std::string& action) override {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&b, "v", g_variant_new_uint32(static_cast<guint32>(nth + 1)));  // the mock counts from 1
    g_variant_builder_add(&b, "v", g_variant_new_string(action.empty() ? "default" : action.c_str()));
    auto r = bus->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                       "EmitSignal",
                       g_variant_new("(sss@av)", "org.freedesktop.Notifications", "ActionInvoked", "us",
                                     g_variant_builder_end(&b)));
    if (r) g_variant_unref(*r);
  }
};

using support::eventually;

class Contract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sim") {
      driver = std::make_unique<SimDriver>();
    } else {
      driver = std::make_unique<DesktopDriver>();
    }
    if (auto why = driver->allow()) TAMO_NEED_SERVICE(*why);
  }
  std::unique_ptr<Driver> driver;
};

TEST_P(Contract, AllowedPostsAndTapsReachTheHandlerInForce) {
  auto& n = driver->backend();
  EXPECT_TRUE(n.has_app_identity());
  // The desktop backend answers on its own thread, so the test blocks on the future; the simulated
  // one has already answered when get() is reached.
  std::promise<Authorization> auth;
  n.get_authorization([&](Authorization a) { auth.set_value(a); });
  EXPECT_TRUE(may_post(auth.get_future().get()));

  // The desktop backend calls the handler on its own thread while the test reads taps.
  std::mutex mu;
  std::vector<Tap> taps;
  n.set_tap_handler([&](const Tap& t) {
    std::lock_guard lk(mu);
    taps.push_back(t);
  });
  auto seen = [&] {
    std::lock_guard lk(mu);
    return taps;
  };
  n.post({"a", "Meeting", "Starts now", "/meetings", {{"join", "Join"}}});
  // Answer only what has arrived: the simulated driver indexes its record, and the desktop backend
  // ignores an action whose id it does not know.
  ASSERT_TRUE(eventually([&] { return driver->posted() == 1; }));
  driver->answer(0, "");
  driver->answer(0, "join");
  ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
  EXPECT_EQ(seen()[0].target, "/meetings");
  EXPECT_EQ(seen()[0].action, "");
  EXPECT_EQ(seen()[1].action, "join");

  // The handler refers to this test's locals, while the driver lives until the fixture is
  // destroyed, so clearing it also ends that use. The answer that follows finds an empty function,
  // and the count stays at two.
  n.set_tap_handler({});
  driver->answer(0, "");
  n.post({"b", "Later", "x", "/notizen"});
  ASSERT_TRUE(eventually([&] { return driver->posted() == 2; }));
  EXPECT_EQ(seen().size(), 2u);
}

// The value selects the driver in SetUp: "sim" gives the simulated one, anything else the desktop
// one.
INSTANTIATE_TEST_SUITE_P(Backends, Contract, ::testing::Values("sim", "desktop"));

}  // namespace
}  // namespace platform::notify
