// The route table kept from netlink messages (links, nexthop objects, default routes),
// and the online rule over it.
#include <linux/if.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>

#include "netmon/system.hpp"

namespace platform::netmon {

namespace {

template <class T>
bool read_payload(const nlmsghdr& msg, T& out) {
  if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(T))) return false;
  std::memcpy(&out, NLMSG_DATA(&msg), sizeof(T));
  return true;
}

// Walks the attributes in `data`.
template <class F>
void for_each_nested(std::span<const std::uint8_t> data, F fn) {
  std::size_t off = 0;
  while (off + sizeof(rtattr) <= data.size()) {
    rtattr a;
    std::memcpy(&a, data.data() + off, sizeof a);
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > data.size()) return;
    fn(a.rta_type, data.subspan(off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    off += RTA_ALIGN(a.rta_len);
  }
}

// Walks the attributes that follow a fixed header of `header` bytes.
template <class F>
void for_each_attr(const nlmsghdr& msg, std::size_t header, F fn) {
  const std::size_t start = NLMSG_LENGTH(NLMSG_ALIGN(header));
  if (msg.nlmsg_len < start) return;
  const auto* base = reinterpret_cast<const std::uint8_t*>(&msg);
  for_each_nested(std::span(base + start, msg.nlmsg_len - start), fn);
}

std::optional<std::uint32_t> u32(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, data.data(), 4);
  return v;
}

// A hop's gateway: RTA_GATEWAY's address, or RTA_VIA's (family and address) marked as such.
void gateway_of(unsigned short type, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  out.clear();
  if (type == RTA_VIA) out.push_back(0xff);
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

void RouteTable::apply(std::span<const std::uint8_t> datagram) {
  std::size_t off = 0;
  while (off + sizeof(nlmsghdr) <= datagram.size()) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || off + h.nlmsg_len > datagram.size()) return;
    // The message in aligned storage of its own.
    std::vector<std::uint64_t> buf((h.nlmsg_len + 7) / 8);
    std::memcpy(buf.data(), datagram.data() + off, h.nlmsg_len);
    apply(*reinterpret_cast<const nlmsghdr*>(buf.data()));
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
}

void RouteTable::apply(const nlmsghdr& msg) {
  switch (msg.nlmsg_type) {
    case RTM_NEWLINK: {
      ifinfomsg ifi;
      if (!read_payload(msg, ifi)) return;
      const Link l{(ifi.ifi_flags & IFF_UP) != 0, (ifi.ifi_flags & IFF_RUNNING) != 0,
                   (ifi.ifi_flags & IFF_LOWER_UP) != 0, (ifi.ifi_flags & IFF_LOOPBACK) != 0};
      links_[ifi.ifi_index] = l;
      // An interface set down takes along, silently, the IPv4 routes whose every hop
      // goes through an interface that is down (a multipath route keeps its place while
      // one hop's interface is up, and that hop comes back with its interface). IPv6
      // says which routes it removes; a lost carrier removes no route.
      if (!l.up) {
        std::erase_if(defaults_, [&](const Route& r) {
          return r.family == AF_INET && r.nexthop == 0 &&
                 std::all_of(r.hops.begin(), r.hops.end(), [&](const Hop& h) {
                   const auto it = links_.find(h.oif);
                   return it != links_.end() && !it->second.up;
                 });
        });
      }
      // The kernel removes the nexthop objects of an interface that goes down or loses
      // its carrier, silently.
      if (!l.up || (!l.running && !l.lower_up)) {
        drop_nexthops([&](std::uint32_t, const Nexthop& nh) { return !nh.group && nh.oif == ifi.ifi_index; });
      }
      return;
    }
    case RTM_DELLINK: {
      ifinfomsg ifi;
      if (!read_payload(msg, ifi)) return;
      links_.erase(ifi.ifi_index);
      std::erase_if(defaults_, [&](const Route& r) {
        return std::any_of(r.hops.begin(), r.hops.end(), [&](const Hop& h) { return h.oif == ifi.ifi_index; });
      });
      drop_nexthops([&](std::uint32_t, const Nexthop& nh) { return !nh.group && nh.oif == ifi.ifi_index; });
      return;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      apply_route(msg);
      return;
    case RTM_NEWNEXTHOP:
    case RTM_DELNEXTHOP:
      apply_nexthop(msg);
      return;
    default:
      return;
  }
}

void RouteTable::apply_route(const nlmsghdr& msg) {
  rtmsg rt;
  if (!read_payload(msg, rt)) return;
  if (rt.rtm_dst_len != 0) return;  // only default routes are kept: the destination is always 0/0
  if (rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) return;
  Route route;
  route.family = rt.rtm_family;
  route.table = rt.rtm_table;
  route.tos = rt.rtm_tos;
  route.src_len = rt.rtm_src_len;
  Hop single;
  std::vector<Hop> multipath;
  bool has_multipath = false;
  for_each_attr(msg, sizeof(rtmsg), [&](unsigned short type, std::span<const std::uint8_t> data) {
    if (type == RTA_TABLE) {
      if (auto v = u32(data)) route.table = *v;
    } else if (type == RTA_PRIORITY) {
      if (auto v = u32(data)) route.metric = *v;
    } else if (type == RTA_SRC) {
      route.src.assign(data.begin(), data.end());
    } else if (type == RTA_NH_ID) {
      if (auto v = u32(data)) route.nexthop = *v;
    } else if (type == RTA_OIF) {
      if (auto v = u32(data)) single.oif = static_cast<std::int32_t>(*v);
    } else if (type == RTA_GATEWAY || type == RTA_VIA) {
      gateway_of(type, data, single.gateway);
    } else if (type == RTA_MULTIPATH) {
      has_multipath = true;
      std::size_t off = 0;
      while (off + sizeof(rtnexthop) <= data.size()) {
        rtnexthop nh;
        std::memcpy(&nh, data.data() + off, sizeof nh);
        if (nh.rtnh_len < sizeof(rtnexthop) || off + nh.rtnh_len > data.size()) break;
        Hop hop;
        hop.oif = nh.rtnh_ifindex;
        for_each_nested(data.subspan(off + RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0)),
                        [&](unsigned short t, std::span<const std::uint8_t> d) {
                          if (t == RTA_GATEWAY || t == RTA_VIA) gateway_of(t, d, hop.gateway);
                        });
        multipath.push_back(std::move(hop));
        off += RTNH_ALIGN(nh.rtnh_len);
      }
    }
  });
  if (route.table == RT_TABLE_LOCAL) return;

  // The routes this message names: a nexthop object's route is known by the object
  // alone (the hops that come with it describe the object); an IPv6 multipath route by
  // each of its hops.
  std::vector<Route> named;
  if (route.nexthop != 0) {
    named.push_back(route);
  } else if (!has_multipath) {
    route.hops = {single};
    named.push_back(route);
  } else if (route.family == AF_INET6) {
    for (auto& hop : multipath) {
      Route sibling = route;
      sibling.hops = {std::move(hop)};
      named.push_back(std::move(sibling));
    }
  } else {
    std::sort(multipath.begin(), multipath.end());
    route.hops = std::move(multipath);
    named.push_back(route);
  }

  if (msg.nlmsg_type == RTM_DELROUTE) {
    for (const auto& r : named) defaults_.erase(r);
    return;
  }
  if ((msg.nlmsg_flags & NLM_F_REPLACE) != 0) {
    std::erase_if(defaults_, [&](const Route& r) {
      return r.family == route.family && r.table == route.table && r.tos == route.tos &&
             r.src_len == route.src_len && r.src == route.src && r.metric == route.metric;
    });
  }
  if (rt.rtm_type != RTN_UNICAST) return;
  for (auto& r : named) defaults_.insert(std::move(r));
}

void RouteTable::apply_nexthop(const nlmsghdr& msg) {
  nhmsg nhm;
  if (!read_payload(msg, nhm)) return;
  std::uint32_t id = 0;
  Nexthop nh;
  for_each_attr(msg, sizeof(nhmsg), [&](unsigned short type, std::span<const std::uint8_t> data) {
    if (type == NHA_ID) {
      if (auto v = u32(data)) id = *v;
    } else if (type == NHA_OIF) {
      if (auto v = u32(data)) nh.oif = static_cast<std::int32_t>(*v);
    } else if (type == NHA_GROUP) {
      nh.group = true;
      for (std::size_t off = 0; off + sizeof(nexthop_grp) <= data.size(); off += sizeof(nexthop_grp)) {
        nexthop_grp g;
        std::memcpy(&g, data.data() + off, sizeof g);
        nh.members.push_back(g.id);
      }
    }
  });
  if (id == 0) return;
  if (msg.nlmsg_type == RTM_DELNEXTHOP) {
    drop_nexthops([&](std::uint32_t other, const Nexthop&) { return other == id; });
  } else {
    nexthops_[id] = std::move(nh);
  }
}

template <class Gone>
void RouteTable::drop_nexthops(Gone gone) {
  std::set<std::uint32_t> dropped;
  for (auto it = nexthops_.begin(); it != nexthops_.end();) {
    if (gone(it->first, it->second)) {
      dropped.insert(it->first);
      it = nexthops_.erase(it);
    } else {
      ++it;
    }
  }
  if (dropped.empty()) return;
  // Groups lose those members; a group left without any goes too (groups do not nest).
  for (auto it = nexthops_.begin(); it != nexthops_.end();) {
    auto& members = it->second.members;
    std::erase_if(members, [&](std::uint32_t m) { return dropped.contains(m); });
    if (it->second.group && members.empty()) {
      dropped.insert(it->first);
      it = nexthops_.erase(it);
    } else {
      ++it;
    }
  }
  // The kernel removes the routes that used them without a message.
  std::erase_if(defaults_, [&](const Route& r) { return r.nexthop != 0 && dropped.contains(r.nexthop); });
}

void RouteTable::clear() {
  links_.clear();
  nexthops_.clear();
  defaults_.clear();
}

bool RouteTable::usable(std::int32_t oif) const {
  auto it = links_.find(oif);
  return it != links_.end() && it->second.up && it->second.running && !it->second.loopback;
}

bool RouteTable::reaches(const Route& r) const {
  if (r.nexthop == 0) {
    return std::any_of(r.hops.begin(), r.hops.end(), [&](const Hop& h) { return usable(h.oif); });
  }
  const auto it = nexthops_.find(r.nexthop);
  if (it == nexthops_.end()) return false;
  if (!it->second.group) return usable(it->second.oif);
  return std::any_of(it->second.members.begin(), it->second.members.end(), [&](std::uint32_t m) {
    const auto member = nexthops_.find(m);
    return member != nexthops_.end() && !member->second.group && usable(member->second.oif);
  });
}

bool RouteTable::online() const {
  return std::any_of(defaults_.begin(), defaults_.end(), [&](const Route& r) { return reaches(r); });
}

bool metered_is_expensive(std::uint32_t metered) { return metered == 1 || metered == 3; }

}  // namespace platform::netmon
