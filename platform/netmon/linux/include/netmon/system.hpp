// The Linux network path monitor.
//
// online: a default route (IPv4 or IPv6, in any routing table but "local") through an
// interface that is up, running and not a loopback, as a netlink route socket reports
// them: a dump of links, nexthop objects and routes at start, then the link, route and
// nexthop groups; after an overflow of the socket's queue (ENOBUFS) everything is
// dumped again. A route that names a nexthop object goes through that object's
// interface, or through the interfaces of a group's members.
// expensive: NetworkManager's "Metered" is "yes" or "guess-yes" on the system bus,
// followed through its property changes and its name owner; without NetworkManager the
// network counts as not metered.
//
// One thread, "tamo-netmon", reads both and reports the path at start and on change.
#pragma once

#include <linux/netlink.h>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "netmon/netmon.hpp"

namespace platform::netmon {

// What the route socket has said about links, nexthop objects and default routes.
//
// A default route is known by what the kernel tells routes apart by: family, table,
// type of service, source prefix, metric, and its way out (output interface and
// gateway, or a nexthop object). An IPv4 route with several hops is one route; IPv6
// keeps each hop of a multipath route as a route of its own (a sibling, reported with
// the others when it comes, alone when it goes), so its hops are kept one by one too. A
// replacement ("replace") takes the place of every route of its table, type of
// service, source prefix and metric.
//
// What the kernel removes without a message is removed here as well: the routes and
// nexthop objects through an interface that is deleted, the IPv4 routes whose every hop
// goes through an interface that is down once one is set down, nexthop objects through
// an interface that goes down or loses its carrier (and the routes that use them, and
// groups left without members).
class RouteTable {
 public:
  // Applies every message of one datagram from the socket (new or deleted links,
  // nexthop objects and routes; everything else is ignored).
  void apply(std::span<const std::uint8_t> datagram);
  void apply(const nlmsghdr& msg);
  void clear();
  // A default route through a usable interface exists.
  bool online() const;

 private:
  struct Link {
    bool up = false;
    bool running = false;
    bool lower_up = false;
    bool loopback = false;
  };
  struct Hop {
    std::int32_t oif = 0;
    // RTA_GATEWAY's address, or RTA_VIA's family followed by its address.
    std::vector<std::uint8_t> gateway;
    friend auto operator<=>(const Hop&, const Hop&) = default;
  };
  struct Route {
    std::uint8_t family = 0;
    std::uint32_t table = 0;
    std::uint8_t tos = 0;
    std::uint8_t src_len = 0;
    std::vector<std::uint8_t> src;
    std::uint32_t metric = 0;
    std::uint32_t nexthop = 0;  // a nexthop object's id; 0: the hops
    std::vector<Hop> hops;      // sorted
    friend auto operator<=>(const Route&, const Route&) = default;
  };
  struct Nexthop {
    bool group = false;
    std::int32_t oif = 0;                // 0: none (a group, or a blackhole)
    std::vector<std::uint32_t> members;  // a group's nexthop ids
  };
  void apply_route(const nlmsghdr& msg);
  void apply_nexthop(const nlmsghdr& msg);
  // Removes the nexthop objects for which gone(id, nexthop) holds, and what depended
  // on them.
  template <class Gone>
  void drop_nexthops(Gone gone);
  bool usable(std::int32_t oif) const;
  bool reaches(const Route& r) const;

  std::map<std::int32_t, Link> links_;
  std::map<std::uint32_t, Nexthop> nexthops_;
  std::set<Route> defaults_;
};

// NetworkManager's NMMetered values 1 (yes) and 3 (guess-yes).
bool metered_is_expensive(std::uint32_t metered);

struct SystemMonitorOptions {
  // The bus to find NetworkManager on; none: the system bus.
  std::optional<std::string> bus_address;
  // Read routes from netlink (tests of the metered part alone turn it off: online).
  bool watch_routes = true;
};

std::unique_ptr<Monitor> make_system_monitor(SystemMonitorOptions options = {});

}  // namespace platform::netmon
