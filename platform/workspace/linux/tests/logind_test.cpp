// The logind backends against a mocked logind on a private bus: the idle inhibitor while
// an assertion is held, the sleep delay lock around PrepareForSleep, and no bus at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "power/logind_power.hpp"
#include "support/dbus_mock.hpp"
#include "support/eventually.hpp"
#include "support/logind_mock.hpp"
#include "support/need.hpp"
#include "workspace/logind_workspace.hpp"

namespace {

using namespace std::chrono_literals;

// Used where the mock learns of a change after the fact, such as a descriptor being closed.
bool eventually(const std::function<bool()>& cond) { return support::eventually(cond, 5s); }

// Starts a new mocked logind for each test, so the inhibitor lists compared below hold only what
// that test took.
class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = support::logind::start();
    if (!bus) TAMO_NEED_SERVICE(bus.error());
    bus_ = std::move(*bus);
  }

  // The inhibitors the mock holds, as "what/who/why/mode" lines.
  std::vector<std::string> inhibitors() {
    std::vector<std::string> out;
    for (const auto& i : support::logind::inhibitors(*bus_))
      out.push_back(i.what + "/" + i.who + "/" + i.why + "/" + i.mode);
    return out;
  }

  void prepare_for_sleep(bool sleeping) {
    auto r = support::logind::prepare_for_sleep(*bus_, sleeping);
    // A failed assertion here leaves only this helper; the calling test goes on and fails at its
    // next wait.
    ASSERT_TRUE(r) << r.error();
  }

  std::unique_ptr<support::DbusMock> bus_;
};

TEST_F(LogindTest, IdleInhibitorIsHeldUntilReleased) {
  // "none" keeps the portal out, so the assertion rests on the logind inhibitor alone.
  platform::power::LogindPower power(bus_->address(), "none");
  auto id = power.prevent_idle_sleep("Tamo: Besprechungsaufnahme");
  ASSERT_TRUE(id);
  // No polling is needed, since prevent_idle_sleep returns only after logind has answered. The
  // release below merely closes a descriptor, which the mock notices later.
  EXPECT_EQ(inhibitors(), std::vector<std::string>{"idle/Tamo/Tamo: Besprechungsaufnahme/block"});
  power.release(*id);
  EXPECT_TRUE(eventually([&] { return inhibitors().empty(); }));
  power.release(*id);  // a second release changes nothing
}

TEST_F(LogindTest, SleepRunsTheObserversThenReleasesTheDelayLock) {
  platform::workspace::LogindWorkspace ws(bus_->address());
  // Creating the workspace takes no lock; the first will-sleep observer does.
  EXPECT_FALSE(ws.holds_delay_lock());
  std::atomic<int> slept = 0, woke = 0;
  std::atomic<bool> lock_during_block = false;
  const auto obs = ws.add_will_sleep_observer([&] {
    // Asking from inside the block works because the backend does not hold its mutex while blocks
    // run. The answer must be true: the lock has to outlast the observer's work.
    lock_during_block = ws.holds_delay_lock();
    ++slept;
  });
  ws.add_did_wake_observer([&] { ++woke; });
  EXPECT_TRUE(ws.holds_delay_lock());
  EXPECT_EQ(inhibitors(), std::vector<std::string>{"sleep/Tamo/Finishing the recording/delay"});

  prepare_for_sleep(true);
  // The counter rises before the lock is dropped, so waiting for slept alone could catch the lock
  // still held.
  ASSERT_TRUE(eventually([&] { return slept == 1 && !ws.holds_delay_lock(); }));
  EXPECT_TRUE(lock_during_block);
  EXPECT_TRUE(eventually([&] { return inhibitors().empty(); }));

  prepare_for_sleep(false);
  // The lock is back before the wake observer runs, and the sleep observer must not run a second
  // time.
  ASSERT_TRUE(eventually([&] { return woke == 1 && ws.holds_delay_lock(); }));
  EXPECT_EQ(slept, 1);

  ws.remove_observer(obs);  // no will-sleep observer: no lock
  // The backend drops its lock within remove_observer, so this is checked directly, while the
  // mock's view is polled.
  EXPECT_FALSE(ws.holds_delay_lock());
  EXPECT_TRUE(eventually([&] { return inhibitors().empty(); }));
}

// Desktops that suspend on idle through logind directly (GNOME) honour the portal's
// idle inhibit: it is taken beside logind's and closed with it.
TEST_F(LogindTest, PortalIdleInhibitGoesWithTheAssertion) {
  const std::string portal = "org.freedesktop.portal.Desktop", root = "/org/freedesktop/portal/desktop";
  const std::string request = "/org/freedesktop/portal/desktop/request/1_1/tamo";
  ASSERT_TRUE(bus_->add_mock(portal, root, "org.freedesktop.portal.Inhibit"));
  // Takes over the returned variant, frees it and keeps only whether the call succeeded.
  auto ok = [](std::expected<GVariant*, std::string> r) {
    if (r) g_variant_unref(*r);
    return r.has_value();
  };
  // The mocked Inhibit only returns a fixed path. The object at that path has to be added
  // separately below, or the later Close would have no target.
  ASSERT_TRUE(ok(bus_->call(portal, root, "org.freedesktop.DBus.Mock", "AddMethod",
                            g_variant_new("(sssss)", "org.freedesktop.portal.Inhibit", "Inhibit", "sua{sv}", "o",
                                          ("ret = dbus.ObjectPath('" + request + "')").c_str()))));
  GVariantBuilder props, methods;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
  g_variant_builder_add(&methods, "(ssss)", "Close", "", "", "");
  ASSERT_TRUE(ok(bus_->call(portal, root, "org.freedesktop.DBus.Mock", "AddObject",
                            g_variant_new("(ssa{sv}a(ssss))", request.c_str(), "org.freedesktop.portal.Request", &props,
                                          &methods))));
  // Lists the names of the methods the mock has recorded at a path. A failed query gives an empty
  // list, which the comparisons below reject because they expect one entry.
  auto calls = [&](const std::string& path) {
    std::vector<std::string> out;
    auto r = bus_->call(portal, path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(*r, "(a(tsav))", &it);
    guint64 t;
    const char* name;
    GVariantIter* args;
    while (g_variant_iter_loop(it, "(t&sav)", &t, &name, &args)) out.emplace_back(name);
    // The loop frees args itself on each pass, and the names were copied into strings, so only the
    // iterator and the reply remain to be freed.
    g_variant_iter_free(it);
    g_variant_unref(*r);
    return out;
  };
  // One private bus stands for both the system and the session bus, as the mocks of logind and the
  // portal share it.
  platform::power::LogindPower power(bus_->address(), bus_->address());
  auto id = power.prevent_idle_sleep("Tamo: Besprechungsaufnahme");
  ASSERT_TRUE(id);
  EXPECT_EQ(calls(root), std::vector<std::string>{"Inhibit"});
  // The portal is used in addition to logind's inhibitor, not in place of it.
  EXPECT_EQ(inhibitors().size(), 1u);
  power.release(*id);
  // Close is a blocking call inside release, so it is already recorded here.
  EXPECT_EQ(calls(request), std::vector<std::string>{"Close"});
  // Without logind, the portal alone grants the assertion.
  platform::power::LogindPower portal_only("unix:path=/nonexistent/tamo-no-bus", bus_->address());
  EXPECT_TRUE(portal_only.prevent_idle_sleep("Tamo"));
}

// Uses a socket path that cannot be connected to. The power backend refuses, while the workspace
// still starts its thread and accepts observers.
TEST(LogindNoBus, NothingIsHeldAndNothingFails) {
  const std::string closed = "unix:path=/nonexistent/tamo-no-bus";
  platform::power::LogindPower power(closed, "none");
  EXPECT_FALSE(power.prevent_idle_sleep("Tamo"));
  platform::workspace::LogindWorkspace ws(closed);
  // Registration does not depend on the bus: the id is valid, but no lock can be taken for it.
  EXPECT_NE(ws.add_will_sleep_observer([] {}), 0u);
  EXPECT_FALSE(ws.holds_delay_lock());
}

TEST(Opener, SchemeWithoutHandlerIsNotOpened) {
  platform::workspace::LogindWorkspace ws("unix:path=/nonexistent/tamo-no-bus");
  // This text has a valid scheme and fails at the handler lookup; the next has none and is turned
  // down before that.
  EXPECT_FALSE(ws.open_url("tamo-no-such-scheme:privacy"));
  EXPECT_FALSE(ws.open_url("not a url"));
}

}  // namespace
