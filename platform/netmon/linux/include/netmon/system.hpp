// The Linux network path monitor.
//
// online: a default route (IPv4 or IPv6, in any routing table but "local") through an
// interface that is up, running and not a loopback, as a netlink route socket reports
// them: a dump of links and routes at start, then the link and route groups; after an
// overflow of the socket's queue (ENOBUFS) everything is dumped again.
// expensive: NetworkManager's "Metered" is "yes" or "guess-yes" on the system bus,
// followed through its property changes and its name owner; without NetworkManager the
// network counts as not metered.
//
// One thread, "tamo-netmon", reads both and reports the path at start and on change.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "netmon/netmon.hpp"

namespace platform::netmon {

// What the route socket has said about links and default routes.
class RouteTable {
 public:
  // Applies every message of one datagram from the socket (new or deleted links and
  // routes; everything else is ignored).
  void apply(std::span<const std::uint8_t> datagram);
  void apply(const nlmsghdr& msg);
  void clear();
  // A default route through a usable interface exists.
  bool online() const;

 private:
  struct Link {
    bool up = false;
    bool running = false;
    bool loopback = false;
  };
  // (family, table, metric, output interfaces)
  using Route = std::tuple<std::uint8_t, std::uint32_t, std::uint32_t, std::vector<std::int32_t>>;
  std::map<std::int32_t, Link> links_;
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
