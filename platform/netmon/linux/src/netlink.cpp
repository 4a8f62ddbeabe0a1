// The route table kept from netlink messages, and the online rule over it.
#include <linux/if.h>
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

// Walks the attributes that follow a fixed header of `header` bytes.
template <class F>
void for_each_attr(const nlmsghdr& msg, std::size_t header, F fn) {
  const std::size_t start = NLMSG_LENGTH(NLMSG_ALIGN(header));
  if (msg.nlmsg_len < start) return;
  const auto* base = reinterpret_cast<const std::uint8_t*>(&msg);
  std::size_t off = start;
  while (off + sizeof(rtattr) <= msg.nlmsg_len) {
    rtattr a;
    std::memcpy(&a, base + off, sizeof a);
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > msg.nlmsg_len) return;
    fn(a.rta_type, std::span(base + off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    off += RTA_ALIGN(a.rta_len);
  }
}

std::optional<std::uint32_t> u32(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, data.data(), 4);
  return v;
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
      links_[ifi.ifi_index] = Link{(ifi.ifi_flags & IFF_UP) != 0, (ifi.ifi_flags & IFF_RUNNING) != 0,
                                   (ifi.ifi_flags & IFF_LOOPBACK) != 0};
      return;
    }
    case RTM_DELLINK: {
      ifinfomsg ifi;
      if (!read_payload(msg, ifi)) return;
      links_.erase(ifi.ifi_index);
      std::erase_if(defaults_, [&](const Route& r) {
        const auto& oifs = std::get<3>(r);
        return std::find(oifs.begin(), oifs.end(), ifi.ifi_index) != oifs.end();
      });
      return;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      rtmsg rt;
      if (!read_payload(msg, rt)) return;
      if (rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST) return;
      if (rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) return;
      std::uint32_t table = rt.rtm_table;
      std::uint32_t metric = 0;
      std::vector<std::int32_t> oifs;
      for_each_attr(msg, sizeof(rtmsg), [&](unsigned short type, std::span<const std::uint8_t> data) {
        if (type == RTA_TABLE) {
          if (auto v = u32(data)) table = *v;
        } else if (type == RTA_PRIORITY) {
          if (auto v = u32(data)) metric = *v;
        } else if (type == RTA_OIF) {
          if (auto v = u32(data)) oifs.push_back(static_cast<std::int32_t>(*v));
        } else if (type == RTA_MULTIPATH) {
          std::size_t off = 0;
          while (off + sizeof(rtnexthop) <= data.size()) {
            rtnexthop nh;
            std::memcpy(&nh, data.data() + off, sizeof nh);
            if (nh.rtnh_len < sizeof(rtnexthop) || off + nh.rtnh_len > data.size()) break;
            oifs.push_back(nh.rtnh_ifindex);
            off += RTNH_ALIGN(nh.rtnh_len);
          }
        }
      });
      if (table == RT_TABLE_LOCAL) return;
      std::sort(oifs.begin(), oifs.end());
      Route r{rt.rtm_family, table, metric, std::move(oifs)};
      if (msg.nlmsg_type == RTM_NEWROUTE) {
        defaults_.insert(std::move(r));
      } else {
        defaults_.erase(r);
      }
      return;
    }
    default:
      return;
  }
}

void RouteTable::clear() {
  links_.clear();
  defaults_.clear();
}

bool RouteTable::online() const {
  for (const auto& r : defaults_) {
    for (std::int32_t oif : std::get<3>(r)) {
      auto it = links_.find(oif);
      if (it != links_.end() && it->second.up && it->second.running && !it->second.loopback) return true;
    }
  }
  return false;
}

bool metered_is_expensive(std::uint32_t metered) { return metered == 1 || metered == 3; }

}  // namespace platform::netmon
