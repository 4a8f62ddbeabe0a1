// What the power and workspace backends promise, checked on the simulations and on the
// logind backends against a mocked logind: assertions are held until released; sleep and
// wake observers run in registration order, a removed one never again, and one may remove
// itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "power/logind_power.hpp"
#include "power/sim.hpp"
#include "support/dbus_mock.hpp"
#include "support/eventually.hpp"
#include "support/logind_mock.hpp"
#include "support/need.hpp"
#include "workspace/logind_workspace.hpp"
#include "workspace/sim.hpp"

namespace {

using namespace std::chrono_literals;

// Bus signals and closed descriptors take effect a little later, so conditions are polled for up
// to five seconds.
bool eventually(const std::function<bool()>& cond) { return support::eventually(cond, 5s, 2ms); }

// Gives the simulations the same interface as LogindBackends, so each typed test is written once.
// The raw pointers are initialized from the shared ones and must be declared after them.
struct SimBackends {
  std::shared_ptr<platform::power::sim::SimPower> sim_power = std::make_shared<platform::power::sim::SimPower>();
  std::shared_ptr<platform::workspace::sim::SimWorkspace> sim_ws =
      std::make_shared<platform::workspace::sim::SimWorkspace>();
  platform::power::Power* power = sim_power.get();
  platform::workspace::Workspace* ws = sim_ws.get();
  std::string setup() { return {}; }
  size_t held() { return sim_power->held().size(); }
  void notice(bool sleeping) { sleeping ? sim_ws->post_will_sleep() : sim_ws->post_did_wake(); }
  // Adds a check to each simulated run: no test may release an id that is not held.
  ~SimBackends() { EXPECT_TRUE(sim_power->violations().empty()); }
};

struct LogindBackends {
  std::unique_ptr<support::DbusMock> bus;
  std::unique_ptr<platform::power::LogindPower> logind_power;
  std::unique_ptr<platform::workspace::LogindWorkspace> logind_ws;
  platform::power::Power* power = nullptr;
  platform::workspace::Workspace* ws = nullptr;

  // Returns the reason when the mock cannot start, and leaves power and ws null in that case.
  std::string setup() {
    auto b = support::logind::start();
    if (!b) return b.error();
    bus = std::move(*b);
    // With "none" for the session bus the portal plays no part, so an assertion is granted by the
    // mocked logind alone.
    logind_power = std::make_unique<platform::power::LogindPower>(bus->address(), "none");
    logind_ws = std::make_unique<platform::workspace::LogindWorkspace>(bus->address());
    power = logind_power.get();
    ws = logind_ws.get();
    return {};
  }
  // The idle inhibitors logind holds.
  size_t held() {
    const auto all = support::logind::inhibitors(*bus);
    // Filters by kind because the workspace's "sleep" delay lock appears in the same list.
    return size_t(std::count_if(all.begin(), all.end(), [](const auto& i) { return i.what == "idle"; }));
  }
  void notice(bool sleeping) {
    (void)support::logind::prepare_for_sleep(*bus, sleeping);
  }
  ~LogindBackends() {
    // Both backends go before the bus they are connected to; the workspace also stops its thread
    // here.
    logind_ws.reset();
    logind_power.reset();
  }
};

template <class B>
class SessionContract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = b.setup();
    // Setup can fail only for the logind variant, as the simulation returns an empty reason.
    if (!why.empty()) TAMO_NEED_SERVICE("no logind stand-in: " + why);
  }
  B b;
};

using Backends = ::testing::Types<SimBackends, LogindBackends>;
class Names {
 public:
  // Supplies the readable suffix for the typed test names in place of an index.
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, SimBackends> ? "sim" : "logind";
  }
};
TYPED_TEST_SUITE(SessionContract, Backends, Names);

TYPED_TEST(SessionContract, AssertionsAreHeldUntilReleased) {
  auto& b = this->b;
  auto one = b.power->prevent_idle_sleep("Tamo: Besprechungsaufnahme");
  // The same name twice must give two separate assertions, so releasing one leaves the count at 1.
  auto two = b.power->prevent_idle_sleep("Tamo: Besprechungsaufnahme");
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_TRUE(eventually([&] { return b.held() == 2; }));
  b.power->release(*one);
  EXPECT_TRUE(eventually([&] { return b.held() == 1; }));
  b.power->release(*two);
  EXPECT_TRUE(eventually([&] { return b.held() == 0; }));
}

TYPED_TEST(SessionContract, ObserversRunInOrderAndNotAfterRemoval) {
  auto& b = this->b;
  std::mutex m;
  std::vector<std::string> seen;
  // Locked because the logind observers run on the backend's thread while the test thread reads.
  auto note = [&](std::string s) {
    std::lock_guard l(m);
    seen.push_back(std::move(s));
  };
  auto count = [&] {
    std::lock_guard l(m);
    return seen.size();
  };
  // Captured by reference because the id is known only after registration returns; it is assigned
  // before the first notice is sent.
  platform::workspace::ObserverId self = 0;
  self = b.ws->add_will_sleep_observer([&] {
    note("once");
    b.ws->remove_observer(self);  // from inside: does not wait for itself
  });
  const auto first = b.ws->add_will_sleep_observer([&] { note("sleep-1"); });
  b.ws->add_will_sleep_observer([&] { note("sleep-2"); });
  b.ws->add_did_wake_observer([&] { note("wake"); });
  ASSERT_NE(first, 0u);

  b.notice(true);
  // Three sleep blocks make 3, and the wake block makes 4. The second sleep adds only "sleep-2",
  // since "once" removed itself and "sleep-1" was removed from outside, giving 5.
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  b.notice(false);
  ASSERT_TRUE(eventually([&] { return count() == 4; }));
  b.ws->remove_observer(first);
  b.notice(true);
  ASSERT_TRUE(eventually([&] { return count() == 5; }));
  // Reaching 5 does not show that nothing follows, so this leaves time for an unwanted extra block
  // to appear in the list.
  std::this_thread::sleep_for(50ms);
  std::lock_guard l(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"once", "sleep-1", "sleep-2", "wake", "sleep-2"}));
}

}  // namespace
