// The Linux monitor: the online rule over netlink messages built here, NetworkManager's
// metered flag on a private bus with python3-dbusmock, and real netlink in a private
// network namespace.
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sched.h>

#include <chrono>
#include <cstddef>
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
  // The body goes right after the 16-byte header, and nlmsg_len counts both without trailing
  // padding: a 12-byte rtmsg gives a message of 28 bytes. Flags, sequence and port stay zero.
  Msg(std::uint16_t type, const void* body, std::size_t len) {
    bytes.resize(NLMSG_LENGTH(len));
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
    h.nlmsg_type = type;
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, body, len);
  }
  // Adds one attribute at the next 4-byte boundary. rta_len holds the unpadded length while the
  // buffer grows by the padded one, so a further attribute starts aligned: a 4-byte value takes 8
  // bytes, which brings a 28-byte route message to 36.
  Msg& attr(std::uint16_t type, const void* data, std::size_t len) {
    bytes.resize(NLMSG_ALIGN(bytes.size()));
    const std::size_t off = bytes.size();
    bytes.resize(off + RTA_SPACE(len));
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
    std::memcpy(bytes.data() + off, &a, sizeof a);
    std::memcpy(bytes.data() + off + RTA_LENGTH(0), data, len);
    // The header must count the new attribute, or a reader would stop before it.
    set_len();
    return *this;
  }
  Msg& u32(std::uint16_t type, std::uint32_t v) { return attr(type, &v, 4); }
  // nlmsg_len is the first field of nlmsghdr and four bytes wide, so it can be overwritten at the
  // start of the buffer.
  void set_len() {
    const auto len = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(bytes.data(), &len, 4);
  }
};

// Carries only the index and the flags, with no attributes such as a name; the rows that delete a
// link pass 0 for the flags.
Msg link(std::uint16_t type, int index, unsigned flags) {
  ifinfomsg i{};
  i.ifi_index = index;
  i.ifi_flags = flags;
  return Msg(type, &i, sizeof i);
}

// With the defaults this is a unicast default route in the main table, since a destination length
// of 0 matches every address. An oif of 0 leaves RTA_OIF out, as needed where the hops or a
// nexthop object stand elsewhere in the message, or where the route is unreachable.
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

// A default route through a gateway (the last byte of 10.9.0.x, or of fd00::x).
Msg via(std::uint16_t type, std::uint8_t family, int oif, std::uint8_t gateway, std::uint32_t metric = 0) {
  // The interface goes in through route(), so RTA_OIF comes before the gateway. A metric of 0 adds
  // no RTA_PRIORITY, which is how a route without a metric is told here.
  Msg m = route(type, family, oif);
  std::uint8_t addr[16] = {};
  if (family == AF_INET) {
    addr[0] = 10, addr[1] = 9, addr[3] = gateway;
  } else {
    addr[0] = 0xfd, addr[15] = gateway;
  }
  // Only the first 4 bytes of the buffer are sent for IPv4: gateway 1 gives 10.9.0.1. IPv6 sends
  // all 16, so gateway 0xa gives fd00::a.
  m.attr(RTA_GATEWAY, addr, family == AF_INET ? 4 : 16);
  if (metric != 0) m.u32(RTA_PRIORITY, metric);
  return m;
}

// Works on its own copy and sets the flags in the finished header; the message length does not
// change, so attributes may already be in place.
Msg replace(Msg m) {
  const std::uint16_t flags = NLM_F_REPLACE;
  std::memcpy(m.bytes.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
  return m;
}

// A multipath route: each hop an interface and, when not 0, a gateway (as via()).
Msg multipath(std::vector<std::pair<int, std::uint8_t>> hops, std::uint8_t family = AF_INET,
              std::uint16_t type = RTM_NEWROUTE, std::uint32_t metric = 0) {
  // No interface at the top level: each hop names its own inside RTA_MULTIPATH.
  Msg m = route(type, family, 0);
  if (metric != 0) m.u32(RTA_PRIORITY, metric);
  std::vector<std::uint8_t> data;
  for (const auto& [oif, gateway] : hops) {
    // The hop's start is kept as an offset, not a pointer, because the resizes below may move the
    // buffer.
    const std::size_t at = data.size();
    rtnexthop nh{};
    nh.rtnh_ifindex = oif;
    data.resize(at + sizeof nh);
    if (gateway != 0) {
      const std::size_t len = family == AF_INET ? 4 : 16;
      std::uint8_t addr[16] = {};
      addr[0] = family == AF_INET ? 10 : 0xfd;
      addr[len - 1] = gateway;
      rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), RTA_GATEWAY};
      data.resize(at + sizeof nh + RTA_SPACE(len));
      std::memcpy(data.data() + at + sizeof nh, &a, sizeof a);
      std::memcpy(data.data() + at + sizeof nh + RTA_LENGTH(0), addr, len);
    }
    // The hop header is written last, as its length is known only once the gateway is in. It
    // covers the 8-byte header and the nested attribute: 8 bytes without a gateway, 16 with an
    // IPv4 one, 28 with an IPv6 one.
    nh.rtnh_len = static_cast<unsigned short>(data.size() - at);
    std::memcpy(data.data() + at, &nh, sizeof nh);
  }
  return m.attr(RTA_MULTIPATH, data.data(), data.size());
}
// Hops without gateways, for rows where only the interfaces matter. The call at the end passes
// pairs, so it picks the overload above and does not recurse.
Msg multipath(std::vector<int> oifs) {
  std::vector<std::pair<int, std::uint8_t>> hops;
  for (int oif : oifs) hops.emplace_back(oif, 0);
  return multipath(hops);
}

// A default route that names a nexthop object (and, as the kernel's compatible form
// does, may describe the object's hop beside it).
Msg by_nexthop(std::uint16_t type, std::uint8_t family, std::uint32_t id, int described_oif = 0) {
  // A described_oif of 0 leaves the interface out, so the route can be resolved only through the
  // object's id; otherwise RTA_OIF stands beside the id.
  Msg m = route(type, family, described_oif);
  return m.u32(RTA_NH_ID, id);
}

// A nexthop object through an interface, or a group of others.
Msg nexthop(std::uint16_t type, std::uint32_t id, int oif, std::vector<std::uint32_t> members = {}) {
  // One builder for three shapes: an interface makes a plain object, members make a group, and
  // neither stands for the blackhole row, where there is nothing to send through. Deletions use it
  // too, with the same id.
  nhmsg h{};
  h.nh_family = AF_INET;
  Msg m(type, &h, sizeof h);
  m.u32(NHA_ID, id);
  if (oif > 0) m.u32(NHA_OIF, static_cast<std::uint32_t>(oif));
  if (!members.empty()) {
    std::vector<nexthop_grp> g;
    // Each group entry is 8 bytes: the member's id, then its weight and reserved fields, here
    // zero. Members {1, 2} give a 16-byte attribute.
    for (auto member : members) g.push_back(nexthop_grp{member, 0, 0, 0});
    m.attr(NHA_GROUP, g.data(), g.size() * sizeof(nexthop_grp));
  }
  return m;
}

// Both flags are needed: IFF_UP says the link was set up, IFF_RUNNING that it is operational. The
// rows below drop one or the other to tell a link set down from one without carrier.
constexpr unsigned kUsable = IFF_UP | IFF_RUNNING;

// Feeds the messages in their order to a fresh table as one datagram and returns the verdict after
// the last of them, so a row describes a whole history and not its steps in between.
bool online_after(const std::vector<Msg>& msgs) {
  nm::RouteTable t;
  std::vector<std::uint8_t> datagram;
  for (const auto& m : msgs) {
    // Netlink messages in one datagram start at 4-byte boundaries, so the previous one is padded
    // before the next is appended. Its own length stays unpadded.
    datagram.resize(NLMSG_ALIGN(datagram.size()));
    datagram.insert(datagram.end(), m.bytes.begin(), m.bytes.end());
  }
  t.apply(datagram);
  return t.online();
}

// Each row is a message history and the verdict it must end in. Links and routes may come in
// either order, so a route that arrives before its link has to be kept until the link is known.
// Where a link is deleted and its index reused, the old route must be gone, or the new link 2
// would wrongly bring the path back.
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
  // EXPECT lets the remaining rows run after a failure, and the row's text tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(online_after(c.msgs), c.online) << c.what;
}

// Routes are told apart as the kernel tells them apart: by gateway and metric too, an
// IPv6 multipath route hop by hop (its siblings come and go one by one), and a route
// that names a nexthop object by that object.
TEST(RouteTable, RoutesAreKeptByAllThatTellsThemApart) {
  const Msg up2 = link(RTM_NEWLINK, 2, kUsable);
  const Msg up3 = link(RTM_NEWLINK, 3, kUsable);
  // Up but without carrier, not set down. The difference matters: losing the carrier keeps a plain
  // IPv4 route and drops the link's nexthop objects, while clearing IFF_UP drops the IPv4 routes
  // as well.
  const Msg down3 = link(RTM_NEWLINK, 3, IFF_UP);
  struct Case {
    const char* what;
    std::vector<Msg> msgs;
    bool online;
  } cases[] = {
      {"two IPv4 gateways on one link, one deleted",
       {up2, via(RTM_NEWROUTE, AF_INET, 2, 1), via(RTM_NEWROUTE, AF_INET, 2, 2), via(RTM_DELROUTE, AF_INET, 2, 1)},
       true},
      {"two IPv4 gateways on one link, both deleted",
       {up2, via(RTM_NEWROUTE, AF_INET, 2, 1), via(RTM_NEWROUTE, AF_INET, 2, 2), via(RTM_DELROUTE, AF_INET, 2, 1),
        via(RTM_DELROUTE, AF_INET, 2, 2)},
       false},
      // As the kernel reports a second IPv6 router: the new route with its sibling.
      {"two IPv6 routers, the second one deleted",
       {up2, via(RTM_NEWROUTE, AF_INET6, 2, 0xa, 1024), multipath({{2, 0xb}, {2, 0xa}}, AF_INET6, RTM_NEWROUTE, 1024),
        via(RTM_DELROUTE, AF_INET6, 2, 0xb, 1024)},
       true},
      {"two IPv6 routers, both deleted",
       {up2, via(RTM_NEWROUTE, AF_INET6, 2, 0xa, 1024), multipath({{2, 0xb}, {2, 0xa}}, AF_INET6, RTM_NEWROUTE, 1024),
        via(RTM_DELROUTE, AF_INET6, 2, 0xb, 1024), via(RTM_DELROUTE, AF_INET6, 2, 0xa, 1024)},
       false},
      {"the same gateway at two metrics, one deleted",
       {up2, via(RTM_NEWROUTE, AF_INET, 2, 1, 100), via(RTM_NEWROUTE, AF_INET, 2, 1, 600),
        via(RTM_DELROUTE, AF_INET, 2, 1, 100)},
       true},
      {"an IPv4 multipath route deleted as a whole",
       {up2, up3, multipath({{2, 1}, {3, 2}}), multipath({{3, 2}, {2, 1}}, AF_INET, RTM_DELROUTE)}, false},
      {"a replacement through a link that is down takes the old route's place",
       {up2, down3, via(RTM_NEWROUTE, AF_INET, 2, 1), replace(via(RTM_NEWROUTE, AF_INET, 3, 2))}, false},
      {"a replacement at another metric leaves the old route",
       {up2, down3, via(RTM_NEWROUTE, AF_INET, 2, 1), replace(via(RTM_NEWROUTE, AF_INET, 3, 2, 700))}, true},
      {"a replacement by an unreachable route",
       {up2, via(RTM_NEWROUTE, AF_INET6, 2, 1), replace(route(RTM_NEWROUTE, AF_INET6, 0, 0, RT_TABLE_MAIN, RTN_UNREACHABLE))},
       false},

      // Nexthop objects.
      {"a route through a nexthop object", {up2, nexthop(RTM_NEWNEXTHOP, 7, 2), by_nexthop(RTM_NEWROUTE, AF_INET, 7)},
       true},
      {"an IPv6 route through a nexthop object",
       {up2, nexthop(RTM_NEWNEXTHOP, 7, 2), by_nexthop(RTM_NEWROUTE, AF_INET6, 7)}, true},
      {"a nexthop object through a link that is down",
       {down3, nexthop(RTM_NEWNEXTHOP, 7, 3), by_nexthop(RTM_NEWROUTE, AF_INET, 7)}, false},
      {"a nexthop object not known", {up2, by_nexthop(RTM_NEWROUTE, AF_INET, 7, 2)}, false},
      {"the nexthop object removed (its routes go without a message)",
       {up2, nexthop(RTM_NEWNEXTHOP, 7, 2), by_nexthop(RTM_NEWROUTE, AF_INET, 7), nexthop(RTM_DELNEXTHOP, 7, 2),
        nexthop(RTM_NEWNEXTHOP, 7, 2)},
       false},
      {"the nexthop object moved to a link that is down",
       {up2, down3, nexthop(RTM_NEWNEXTHOP, 7, 2), by_nexthop(RTM_NEWROUTE, AF_INET, 7), nexthop(RTM_NEWNEXTHOP, 7, 3)},
       false},
      {"the route deleted in its compatible form, describing its hop",
       {up2, nexthop(RTM_NEWNEXTHOP, 7, 2), by_nexthop(RTM_NEWROUTE, AF_INET, 7, 2),
        by_nexthop(RTM_DELROUTE, AF_INET, 7, 2)},
       false},
      {"a group with one usable member",
       {up2, down3, nexthop(RTM_NEWNEXTHOP, 1, 3), nexthop(RTM_NEWNEXTHOP, 2, 2), nexthop(RTM_NEWNEXTHOP, 10, 0, {1, 2}),
        by_nexthop(RTM_NEWROUTE, AF_INET, 10)},
       true},
      {"a group that lost its usable member",
       {up2, down3, nexthop(RTM_NEWNEXTHOP, 1, 3), nexthop(RTM_NEWNEXTHOP, 2, 2), nexthop(RTM_NEWNEXTHOP, 10, 0, {1, 2}),
        by_nexthop(RTM_NEWROUTE, AF_INET, 10), nexthop(RTM_DELNEXTHOP, 2, 2)},
       false},
      {"a blackhole nexthop object", {up2, nexthop(RTM_NEWNEXTHOP, 7, 0), by_nexthop(RTM_NEWROUTE, AF_INET, 7)}, false},
      // The kernel removes a link's nexthop objects when it goes down or loses its
      // carrier: the route does not come back with the carrier.
      {"the nexthop object's link lost its carrier and got it back",
       {up2, nexthop(RTM_NEWNEXTHOP, 7, 2), by_nexthop(RTM_NEWROUTE, AF_INET, 7), link(RTM_NEWLINK, 2, IFF_UP), up2},
       false},
      {"the nexthop object's link deleted and its index reused",
       {up2, nexthop(RTM_NEWNEXTHOP, 7, 2), by_nexthop(RTM_NEWROUTE, AF_INET, 7), link(RTM_DELLINK, 2, 0), up2}, false},
      {"a group's members' link lost its carrier",
       {up2, nexthop(RTM_NEWNEXTHOP, 1, 2), nexthop(RTM_NEWNEXTHOP, 2, 2), nexthop(RTM_NEWNEXTHOP, 10, 0, {1, 2}),
        by_nexthop(RTM_NEWROUTE, AF_INET, 10), link(RTM_NEWLINK, 2, IFF_UP), up2},
       false},
      {"a group keeps its member on another link",
       {up2, up3, nexthop(RTM_NEWNEXTHOP, 1, 3), nexthop(RTM_NEWNEXTHOP, 2, 2), nexthop(RTM_NEWNEXTHOP, 10, 0, {1, 2}),
        by_nexthop(RTM_NEWROUTE, AF_INET, 10), link(RTM_NEWLINK, 2, IFF_UP), up2},
       true},
      {"a plain route keeps its place over a lost carrier",
       {up2, via(RTM_NEWROUTE, AF_INET, 2, 1), link(RTM_NEWLINK, 2, IFF_UP), up2}, true},

      // A link set down takes its IPv4 routes along without a message; IPv6 announces
      // what it removes, and keeps a sibling whose link is down while another is up.
      {"an IPv4 route's link set down and up again",
       {up2, via(RTM_NEWROUTE, AF_INET, 2, 1), link(RTM_NEWLINK, 2, IFF_RUNNING), up2}, false},
      {"an IPv4 route in another table, its link set down and up again",
       {up2, route(RTM_NEWROUTE, AF_INET, 2, 0, 100), link(RTM_NEWLINK, 2, 0), up2}, false},
      {"an IPv4 route of another link stays",
       {up2, up3, via(RTM_NEWROUTE, AF_INET, 3, 1), link(RTM_NEWLINK, 2, 0), up2}, true},
      {"an IPv4 multipath route keeps the hop whose link comes back",
       {up2, up3, multipath({{2, 1}, {3, 2}}), link(RTM_NEWLINK, 2, 0), up2, link(RTM_NEWLINK, 3, 0), up3}, true},
      {"an IPv4 multipath route goes with the last of its hops' links",
       {up2, up3, multipath({{2, 1}, {3, 2}}), link(RTM_NEWLINK, 2, 0), link(RTM_NEWLINK, 3, 0), up2, up3}, false},
      {"an IPv4 multipath route on one link set down and up again",
       {up2, multipath({{2, 1}, {2, 2}}), link(RTM_NEWLINK, 2, 0), up2}, false},
      {"an IPv6 sibling whose link was down carries the path once the other is deleted",
       {up2, up3, via(RTM_NEWROUTE, AF_INET6, 2, 0xa, 1024), multipath({{3, 0xb}, {2, 0xa}}, AF_INET6, RTM_NEWROUTE, 1024),
        link(RTM_NEWLINK, 2, 0), up2, via(RTM_DELROUTE, AF_INET6, 3, 0xb, 1024)},
       true},
  };
  // Two rows traced. Two IPv6 routers: the multipath message repeats gateway 0xa, already known,
  // and adds 0xb; the repeat must not count twice, so deleting each once leaves nothing. IPv4
  // multipath over links 2 and 3: with 2 down and up, then 3 down and up, one hop's link was up at
  // each moment, so the route lives; with both down together it is gone for good. The deleted
  // multipath route lists its hops in reverse, so their order must not tell routes apart.
  for (const auto& c : cases) EXPECT_EQ(online_after(c.msgs), c.online) << c.what;
}

// The link is known and usable throughout, so the verdict depends only on whether the route was
// taken. Each damaged form of it must leave the table offline.
TEST(RouteTable, MalformedMessagesAreIgnored) {
  nm::RouteTable t;
  Msg good = link(RTM_NEWLINK, 2, kUsable);
  Msg r = route(RTM_NEWROUTE, AF_INET, 2);
  // The header still says 36 bytes while 30 are left, so the cut falls inside the interface
  // attribute.
  std::vector<std::uint8_t> cut(r.bytes.begin(), r.bytes.end() - 6);  // shorter than it says
  t.apply(good.bytes);
  t.apply(cut);
  EXPECT_FALSE(t.online());
  Msg bad_attr = route(RTM_NEWROUTE, AF_INET, 2);
  // The byte at offset 28 is the first of the attribute's length field, which said 8. Set to 0xff,
  // the length exceeds the 8 bytes that remain in either byte order.
  bad_attr.bytes[NLMSG_LENGTH(sizeof(rtmsg))] = 0xff;  // an attribute longer than the message
  t.apply(bad_attr.bytes);
  EXPECT_FALSE(t.online());
  // The undamaged route is accepted afterwards: the earlier refusals came from the damage, and the
  // bad messages did not stop the table from taking new ones.
  t.apply(r.bytes);
  EXPECT_TRUE(t.online());
}

// The index is NetworkManager's value: 1 is yes and 3 is guess-yes. Value 5 lies beyond the known
// ones and must count as not expensive.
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
  // Waits for a total of n reports since the start, not for n new ones, so callers pass a growing
  // number. The condition looks at the list, so a report that came before the wait is not missed;
  // false means the time ran out.
  bool wait(std::size_t n, std::chrono::milliseconds t = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return list.size() >= n; });
  }
  // Needs at least one report, so call it after a successful wait. It gives the newest report,
  // which may be later than the one waited for.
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
    // gtest makes a new fixture for each test, so each has its own bus and no property or name
    // carries over from another.
    auto b = support::DbusMock::start();
    if (!b) TAMO_NEED_SERVICE(b.error());
    bus = std::move(*b);
  }
  // Call it with add set first: the property has to exist before Set can change it. Both methods
  // take interface, name and value, so the same arguments serve either call.
  void set_metered(std::uint32_t v, bool add) {
    // Added through the mock's own interface, later changed as a client would.
    GVariant* args = g_variant_new("(ssv)", "org.freedesktop.NetworkManager", "Metered", g_variant_new_uint32(v));
    auto r = bus->call("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                       add ? "org.freedesktop.DBus.Mock" : "org.freedesktop.DBus.Properties", add ? "AddProperty" : "Set",
                       args);
    ASSERT_TRUE(r) << r.error();
    // The reply belongs to the caller and is released here.
    g_variant_unref(*r);
  }
  // The callback holds a reference to the reports, so they must outlive the monitor. The tests
  // declare them first, which destroys them last.
  std::unique_ptr<nm::Monitor> monitor(Reports& reports) {
    nm::SystemMonitorOptions o;
    o.bus_address = bus->address();
    // Without the route watch the tests expect the path to be online throughout, so only the
    // metered half can change and cause a report.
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
  // The first report must come even though nobody on this bus owns NetworkManager's name.
  ASSERT_TRUE(r.wait(1));
  EXPECT_EQ(r.last(), (nm::Path{true, false}));
}

TEST_F(MeteredTest, FollowsTheMeteredPropertyAndTheNameOwner) {
  auto t = bus->add_template("networkmanager", "org.freedesktop.NetworkManager");
  ASSERT_TRUE(t) << t.error();
  // Set before the monitor starts, so that the first report already rests on a known value.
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
  // Five values were set or read in all terms of the path as not metered, metered, metered, not
  // metered; the repeat adds nothing, so the count is 3.
  EXPECT_EQ(r.size(), 3u);
  // Metered again first: from an unmetered path the loss of the service would change nothing and
  // no report would come.
  set_metered(1, false);
  ASSERT_TRUE(r.wait(4));
  bus->stop_mocks();  // NetworkManager goes away
  ASSERT_TRUE(r.wait(5));
  EXPECT_EQ(r.last(), (nm::Path{true, false}));
}

TEST(SystemMonitor, FollowsRealRoutesInAPrivateNetworkNamespace) {
  std::string missing;
  Reports r;
  // Runs on a thread of its own. It leaves the reason in `missing` when the system lacks
  // something, and the test reads that only after the join, so no lock is needed.
  auto run = [&] {
    // Moves only the calling thread to a new, empty network namespace. The commands run by
    // std::system are children of this thread and inherit it, so the machine's own links and
    // routes are not touched.
    if (::unshare(CLONE_NEWNET) != 0) {
      missing = std::string("no private network namespace here: ") + std::strerror(errno);
      return;
    }
    if (std::system("ip link add tamo0 type veth peer name tamo1 2>/dev/null") != 0) {
      missing = "no veth pair can be made in the private namespace";
      return;
    }
    nm::SystemMonitorOptions o;
    // No bus can be reached at this address, so the path is expected as not metered in each step
    // and only the routes matter.
    o.bus_address = "unix:path=/nonexistent/tamo-no-bus";
    auto m = nm::make_system_monitor(o);  // its thread starts in this namespace
    ASSERT_TRUE(m->start([&](const nm::Path& p) { r.add(p); }));
    // How many reports should have come so far. Each step adds exactly one, so its commands
    // together must change the path once.
    std::size_t seen = 0;
    // Runs the commands; the next report must say `online`.
    const auto step = [&](const char* commands, bool online) {
      ASSERT_EQ(std::system(commands), 0) << commands;
      ASSERT_TRUE(r.wait(++seen)) << commands;
      EXPECT_EQ(r.last(), (nm::Path{online, false})) << commands;
    };
    // For commands that must not change the path. It does not wait: an unwanted report would be
    // taken for the next step's, or make the final count too high.
    const auto quiet = [&](const char* commands) { ASSERT_EQ(std::system(commands), 0) << commands; };
    // The first report comes at start, and a new namespace has no default route, so it says
    // offline.
    ASSERT_TRUE(r.wait(++seen));
    EXPECT_EQ(r.last(), (nm::Path{false, false}));
    // Only the last of these commands gives a default route, so the ones before it leave the path
    // offline and the whole chain brings a single report.
    step("ip link set tamo1 up && ip link set tamo0 up && ip addr add 10.9.0.1/24 dev tamo0 && "
         "ip route add default via 10.9.0.254 dev tamo0",
         true);
    // The far end goes down: the link stays up but loses its carrier.
    step("ip link set tamo1 down", false);
    // The plain route outlived the lost carrier, so the path returns without adding it again.
    step("ip link set tamo1 up", true);
    step("ip route del default", false);

    // Two gateways on one link: one of them goes, the other still carries the path
    // (seen once the carrier, lost and back, brings the path back).
    step("ip route add default via 10.9.0.254 dev tamo0 && ip route append default via 10.9.0.253 dev tamo0", true);
    quiet("ip route del default via 10.9.0.254 dev tamo0");
    step("ip link set tamo1 down", false);
    step("ip link set tamo1 up", true);
    step("ip route del default via 10.9.0.253 dev tamo0", false);

    // A default route through a nexthop object, and the object removed.
    step("ip nexthop add id 1 via 10.9.0.254 dev tamo0 && ip route add default nhid 1", true);
    // The kernel removes the route along with its object, so the path must end although no route
    // was deleted by command.
    step("ip nexthop del id 1", false);
    // Through a group: it keeps the path while one member is left.
    step("ip nexthop add id 2 via 10.9.0.254 dev tamo0 && ip nexthop add id 3 via 10.9.0.253 dev tamo0 && "
         "ip nexthop add id 10 group 2/3 && ip route add default nhid 10",
         true);
    quiet("ip nexthop del id 2");
    step("ip nexthop del id 3", false);
    // A lost carrier takes the link's nexthop objects and their routes along: back, the
    // carrier brings no path (a route added and deleted afterwards shows it).
    step("ip nexthop add id 4 via 10.9.0.254 dev tamo0 && ip route add default nhid 4", true);
    step("ip link set tamo1 down", false);
    // If the route had come back here, the path would go online now, and adding the metric 5 route
    // would bring no further report.
    quiet("ip link set tamo1 up");
    step("ip route add default via 10.9.0.254 dev tamo0 metric 5", true);
    // Deleting this route must end the path, which shows that it was the only default route left.
    step("ip route del default via 10.9.0.254 dev tamo0 metric 5", false);
    // Set down, the link loses its IPv4 routes without a message: back up, it has no
    // path until a default route is added again.
    step("ip route add default via 10.9.0.254 dev tamo0", true);
    step("ip link set tamo0 down", false);
    quiet("ip link set tamo0 up");
    // As above, the added route brings a report only if the link came back up without its old one.
    step("ip route add default via 10.9.0.254 dev tamo0 metric 5", true);
    step("ip route del default via 10.9.0.254 dev tamo0 metric 5", false);
    // No report beyond those the steps waited for: the quiet commands caused none.
    EXPECT_EQ(r.size(), seen);
  };
  std::thread t(run);  // only this thread changes its namespace
  // The join comes before `missing` is read, and keeps `r` alive for the monitor, which is
  // destroyed inside the thread.
  t.join();
  if (!missing.empty()) TAMO_NEED_SERVICE(missing);
}

}  // namespace
