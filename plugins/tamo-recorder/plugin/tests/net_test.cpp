// The network monitor reaches the recorder of the application set up last, once per
// process; an application that has ended is let go.
#include "recorder_support.hpp"

#include "netmon/sim.hpp"
#include "tamo_recorder/mac_net.hpp"

namespace rectest {
namespace {

namespace nm = platform::netmon;

std::shared_ptr<nm::sim::SimMonitor>& monitor() {
  static auto m = std::make_shared<nm::sim::SimMonitor>(nm::Path{true, true});  // online, metered
  return m;
}

// Installed before any application of this program starts.
struct MonitorEnvironment : ::testing::Environment {
  void SetUp() override { mac_net::install(monitor()); }
};
::testing::Environment* const kMonitor = ::testing::AddGlobalTestEnvironment(new MonitorEnvironment);

std::pair<bool, bool> net_of(tamo_recorder::Recorder& r) {
  std::lock_guard l(r.inner_mu);
  return {r.inner.online, r.inner.wifi};
}

TEST_F(RecorderTest, MonitorReportsReachTheApplicationSetUpLast) {
  ASSERT_TRUE(monitor()->started());
  EXPECT_EQ(net_of(rec()), std::pair(true, false));  // metered: no Wi-Fi uploads
  monitor()->set({false, false});
  EXPECT_EQ(net_of(rec()), std::pair(false, false));
  monitor()->set({true, false});
  EXPECT_EQ(net_of(rec()), std::pair(true, true));
  monitor()->set({false, false});
  // A later application hears the last report at once.
  std::weak_ptr<tamo_recorder::Recorder> old = tamo_recorder::rec(app());
  relaunch();
  EXPECT_EQ(net_of(rec()), std::pair(false, false));
  monitor()->set({true, false});
  EXPECT_EQ(net_of(rec()), std::pair(true, true));
  // The ended application's recorder is freed once its uploader has seen the end.
  clock->advance(1s);
  EXPECT_TRUE(await_true([&] { return old.expired(); }, 5s));
  EXPECT_EQ(mac_net::event({true, true}), base::json({{"type", "net"}, {"online", true}, {"wifi", false}}));
}

}  // namespace
}  // namespace rectest
