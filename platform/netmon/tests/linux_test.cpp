// The Linux monitor: the online rule over netlink messages built here, NetworkManager's
// metered flag on a private bus with python3-dbusmock, and real netlink in a private
// network namespace.
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "netmon/system.hpp"
#include "support/dbus_mock.hpp"
#include "support/need.hpp"

namespace nm = platform::netmon;
using namespace std::chrono_literals;

namespace {

// ---- netlink messages

struct Msg {
  std::vector<std::uint8_t> bytes;
  Msg(std::uint16_t type, const void* body, std::size_t len) {
    bytes.resize(NLMSG_LENGTH(len));
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
    h.nlmsg_type = type;
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, body, len);
  }
  Msg& attr(std::uint16_t type, const void* data, std::size_t len) {
    bytes.resize(NLMSG_ALIGN(bytes.size()));
    const std::size_t off = bytes.size();
    bytes.resize(off + RTA_SPACE(len));
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
    std::memcpy(bytes.data() + off, &a, sizeof a);
    std::memcpy(bytes.data() + off + RTA_LENGTH(0), data, len);
    set_len();
    return *this;
  }
  Msg& u32(std::uint16_t type, std::uint32_t v) { return attr(type, &v, 4); }
  void set_len() {
    const auto len = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(bytes.data(), &len, 4);
  }
};

Msg link(std::uint16_t type, int index, unsigned flags) {
  ifinfomsg i{};
  i.ifi_index = index;
  i.ifi_flags = flags;
  return Msg(type, &i, sizeof i);
}

Msg route(std::uint16_t type, std::uint8_t family, int oif, std::uint8_t dst_len = 0,
          std::uint8_t table = RT_TABLE_MAIN, std::uint8_t kind = RTN_UNICAST) {
  rtmsg r{};
  r.rtm_family = family;
  r.rtm_dst_len = dst_len;
  r.rtm_table = table;
  r.rtm_type = kind;
  Msg m(type, &r, sizeof r);
  if (oif > 0) m.u32(RTA_OIF, static_cast<std::uint32_t>(oif));
  return m;
}

Msg multipath(std::vector<int> oifs) {
  Msg m = route(RTM_NEWROUTE, AF_INET, 0);
  std::vector<std::uint8_t> hops;
  for (int oif : oifs) {
    rtnexthop nh{};
    nh.rtnh_len = sizeof nh;
    nh.rtnh_ifindex = oif;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&nh);
    hops.insert(hops.end(), p, p + sizeof nh);
  }
  return m.attr(RTA_MULTIPATH, hops.data(), hops.size());
}

constexpr unsigned kUsable = IFF_UP | IFF_RUNNING;

bool online_after(const std::vector<Msg>& msgs) {
  nm::RouteTable t;
  std::vector<std::uint8_t> datagram;
  for (const auto& m : msgs) {
    datagram.resize(NLMSG_ALIGN(datagram.size()));
    datagram.insert(datagram.end(), m.bytes.begin(), m.bytes.end());
  }
  t.apply(datagram);
  return t.online();
}

TEST(RouteTable, OnlineMeansADefaultRouteThroughAUsableInterface) {
  struct Case {
    const char* what;
    std::vector<Msg> msgs;
    bool online;
  } cases[] = {
      {"nothing", {}, false},
      {"IPv4 default through a running link", {link(RTM_NEWLINK, 2, kUsable), route(RTM_NEWROUTE, AF_INET, 2)}, true},
      {"IPv6 default", {link(RTM_NEWLINK, 3, kUsable), route(RTM_NEWROUTE, AF_INET6, 3)}, true},
      {"route before its link", {route(RTM_NEWROUTE, AF_INET, 2), link(RTM_NEWLINK, 2, kUsable)}, true},
      {"link down", {link(RTM_NEWLINK, 2, IFF_RUNNING), route(RTM_NEWROUTE, AF_INET, 2)}, false},
      {"link up without carrier", {link(RTM_NEWLINK, 2, IFF_UP), route(RTM_NEWROUTE, AF_INET, 2)}, false},
      {"loopback", {link(RTM_NEWLINK, 1, kUsable | IFF_LOOPBACK), route(RTM_NEWROUTE, AF_INET, 1)}, false},
      {"not a default route", {link(RTM_NEWLINK, 2, kUsable), route(RTM_NEWROUTE, AF_INET, 2, 24)}, false},
      {"the local table", {link(RTM_NEWLINK, 2, kUsable), route(RTM_NEWROUTE, AF_INET, 2, 0, RT_TABLE_LOCAL)}, false},
      {"another table", {link(RTM_NEWLINK, 2, kUsable), route(RTM_NEWROUTE, AF_INET, 2, 0, 100)}, true},
      {"the local table named by attribute",
       {link(RTM_NEWLINK, 2, kUsable), route(RTM_NEWROUTE, AF_INET, 2, 0, RT_TABLE_COMPAT).u32(RTA_TABLE, RT_TABLE_LOCAL)},
       false},
      {"unreachable default", {link(RTM_NEWLINK, 2, kUsable), route(RTM_NEWROUTE, AF_INET6, 2, 0, RT_TABLE_MAIN, RTN_UNREACHABLE)},
       false},
      {"multipath with one usable hop",
       {link(RTM_NEWLINK, 2, IFF_UP), link(RTM_NEWLINK, 4, kUsable), multipath({2, 4})}, true},
      {"route deleted",
       {link(RTM_NEWLINK, 2, kUsable), route(RTM_NEWROUTE, AF_INET, 2), route(RTM_DELROUTE, AF_INET, 2)}, false},
      {"one of two routes deleted",
       {link(RTM_NEWLINK, 2, kUsable), route(RTM_NEWROUTE, AF_INET, 2), route(RTM_NEWROUTE, AF_INET6, 2),
        route(RTM_DELROUTE, AF_INET, 2)},
       true},
      {"link deleted and its index reused",
       {link(RTM_NEWLINK, 2, kUsable), route(RTM_NEWROUTE, AF_INET, 2), link(RTM_DELLINK, 2, 0),
        link(RTM_NEWLINK, 2, kUsable)},
       false},
      {"link goes down", {link(RTM_NEWLINK, 2, kUsable), route(RTM_NEWROUTE, AF_INET, 2), link(RTM_NEWLINK, 2, 0)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(online_after(c.msgs), c.online) << c.what;
}

TEST(RouteTable, MalformedMessagesAreIgnored) {
  nm::RouteTable t;
  Msg good = link(RTM_NEWLINK, 2, kUsable);
  Msg r = route(RTM_NEWROUTE, AF_INET, 2);
  std::vector<std::uint8_t> cut(r.bytes.begin(), r.bytes.end() - 6);  // shorter than it says
  t.apply(good.bytes);
  t.apply(cut);
  EXPECT_FALSE(t.online());
  Msg bad_attr = route(RTM_NEWROUTE, AF_INET, 2);
  bad_attr.bytes[NLMSG_LENGTH(sizeof(rtmsg))] = 0xff;  // an attribute longer than the message
  t.apply(bad_attr.bytes);
  EXPECT_FALSE(t.online());
  t.apply(r.bytes);
  EXPECT_TRUE(t.online());
}

TEST(Metered, YesAndGuessYesAreExpensive) {
  const bool expected[] = {false, true, false, true, false, false};
  for (std::uint32_t v = 0; v < 6; ++v) EXPECT_EQ(nm::metered_is_expensive(v), expected[v]) << v;
}

// ---- the monitor

struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nm::Path> list;
  void add(const nm::Path& p) {
    std::lock_guard l(mu);
    list.push_back(p);
    cv.notify_all();
  }
  bool wait(std::size_t n, std::chrono::milliseconds t = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return list.size() >= n; });
  }
  nm::Path last() {
    std::lock_guard l(mu);
    return list.back();
  }
  std::size_t size() {
    std::lock_guard l(mu);
    return list.size();
  }
};

class MeteredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = support::DbusMock::start();
    if (!b) TAMO_NEED_SERVICE(b.error());
    bus = std::move(*b);
  }
  void set_metered(std::uint32_t v, bool add) {
    // Added through the mock's own interface, later changed as a client would.
    GVariant* args = g_variant_new("(ssv)", "org.freedesktop.NetworkManager", "Metered", g_variant_new_uint32(v));
    auto r = bus->call("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                       add ? "org.freedesktop.DBus.Mock" : "org.freedesktop.DBus.Properties", add ? "AddProperty" : "Set",
                       args);
    ASSERT_TRUE(r) << r.error();
    g_variant_unref(*r);
  }
  std::unique_ptr<nm::Monitor> monitor(Reports& reports) {
    nm::SystemMonitorOptions o;
    o.bus_address = bus->address();
    o.watch_routes = false;
    auto m = nm::make_system_monitor(o);
    EXPECT_TRUE(m->start([&](const nm::Path& p) { reports.add(p); }));
    return m;
  }
  std::unique_ptr<support::DbusMock> bus;
};

TEST_F(MeteredTest, WithoutNetworkManagerTheNetworkIsNotMetered) {
  Reports r;
  auto m = monitor(r);
  ASSERT_TRUE(r.wait(1));
  EXPECT_EQ(r.last(), (nm::Path{true, false}));
}

TEST_F(MeteredTest, FollowsTheMeteredPropertyAndTheNameOwner) {
  auto t = bus->add_template("networkmanager", "org.freedesktop.NetworkManager");
  ASSERT_TRUE(t) << t.error();
  set_metered(4, true);  // guess-no
  Reports r;
  auto m = monitor(r);
  ASSERT_TRUE(r.wait(1));
  EXPECT_EQ(r.last(), (nm::Path{true, false}));
  set_metered(1, false);  // yes
  ASSERT_TRUE(r.wait(2));
  EXPECT_EQ(r.last(), (nm::Path{true, true}));
  set_metered(3, false);  // guess-yes: the same path, no report
  set_metered(2, false);  // no
  ASSERT_TRUE(r.wait(3));
  EXPECT_EQ(r.last(), (nm::Path{true, false}));
  EXPECT_EQ(r.size(), 3u);
  set_metered(1, false);
  ASSERT_TRUE(r.wait(4));
  bus->stop_mocks();  // NetworkManager goes away
  ASSERT_TRUE(r.wait(5));
  EXPECT_EQ(r.last(), (nm::Path{true, false}));
}

TEST(SystemMonitor, FollowsRealRoutesInAPrivateNetworkNamespace) {
  std::string skip;
  Reports r;
  auto run = [&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no private network namespace here: ") + std::strerror(errno);
      return;
    }
    if (std::system("ip link add tamo0 type veth peer name tamo1 2>/dev/null") != 0) {
      skip = "no veth pair can be made in the private namespace";
      return;
    }
    nm::SystemMonitorOptions o;
    o.bus_address = "unix:path=/nonexistent/tamo-no-bus";
    auto m = nm::make_system_monitor(o);  // its thread starts in this namespace
    ASSERT_TRUE(m->start([&](const nm::Path& p) { r.add(p); }));
    ASSERT_TRUE(r.wait(1));
    EXPECT_EQ(r.last(), (nm::Path{false, false}));
    ASSERT_EQ(std::system("ip link set tamo1 up && ip link set tamo0 up && ip addr add 10.9.0.1/24 dev tamo0 && "
                          "ip route add default via 10.9.0.254 dev tamo0"),
              0);
    ASSERT_TRUE(r.wait(2));
    EXPECT_EQ(r.last(), (nm::Path{true, false}));
    // The far end goes down: the link stays up but loses its carrier.
    ASSERT_EQ(std::system("ip link set tamo1 down"), 0);
    ASSERT_TRUE(r.wait(3));
    EXPECT_EQ(r.last(), (nm::Path{false, false}));
    ASSERT_EQ(std::system("ip link set tamo1 up"), 0);
    ASSERT_TRUE(r.wait(4));
    EXPECT_EQ(r.last(), (nm::Path{true, false}));
    ASSERT_EQ(std::system("ip route del default"), 0);
    ASSERT_TRUE(r.wait(5));
    EXPECT_EQ(r.last(), (nm::Path{false, false}));
  };
  std::thread t(run);  // only this thread changes its namespace
  t.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
