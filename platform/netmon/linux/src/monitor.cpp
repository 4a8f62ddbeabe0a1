// The Linux monitor's thread: a main context of its own with the netlink route socket
// and a private connection to the system bus for NetworkManager's "Metered".
#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "netmon/system.hpp"

namespace platform::netmon {

namespace {

// Serves as the bus name, as the interface that holds "Metered", and as the first-argument filter
// of two of the signal subscriptions.
constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";

// These deleters let unique_ptr own GLib references. unique_ptr skips a null pointer, so they need
// no check of their own.
struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct LoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
// An attached source is also referenced by its context, so an unref alone would leave it firing;
// g_source_destroy detaches it first.
struct SourceDrop {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Error = std::unique_ptr<GError, ErrorFree>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Sole owner of a descriptor; a negative value means it holds none. release() gives the descriptor
// up, so the destructor then closes nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Route messages update table_ and bus signals update expensive_; both paths end in report(),
// which combines them and calls the receiver only when the result differs from the last one.
class SystemMonitor final : public Monitor {
 public:
  explicit SystemMonitor(SystemMonitorOptions o) : options_(std::move(o)) {}
  // Without a running thread there is nothing to stop. The join lets run() finish with the members
  // before they are destroyed, so the receiver must not destroy the monitor from inside its own
  // callback: the thread would be joining itself.
  ~SystemMonitor() override {
    if (!thread_.joinable()) return;
    g_main_context_invoke(
        ctx_.get(),
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_.get());
    thread_.join();
  }

  bool start(std::function<void(const Path& path)> on_path) override {
    // A joinable thread means an earlier start succeeded, so a second call is refused and the
    // first receiver stays in place. An empty receiver is refused too, as report() calls it
    // unchecked.
    if (thread_.joinable() || !on_path) return false;
    on_path_ = std::move(on_path);
    ctx_.reset(g_main_context_new());
    loop_.reset(g_main_loop_new(ctx_.get(), FALSE));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      return false;
    }
    return true;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "tamo-netmon");
    // GDBus delivers signals to the context that is the thread's default at the time of
    // subscribing, so this must come before open_bus().
    g_main_context_push_thread_default(ctx_.get());
    if (options_.watch_routes) open_routes();
    open_bus();
    // Both sources have been read by now, so the first report carries the routes and the metered
    // state together.
    report();
    g_main_loop_run(loop_.get());
    if (bus_) {
      // Teardown stays on this thread, with its context still the default, because the
      // subscriptions and the route source belong to that context.
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
      g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    }
    route_source_.reset();
    bus_.reset();
    g_main_context_pop_thread_default(ctx_.get());
  }

  // ---- routes

  void open_routes() {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    // On this and the next early return sock_ stays null and routes_known_ false, so report()
    // counts the machine as online.
    if (fd.get() < 0) return;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // The groups are joined before the dump, so a change that happens during it is queued on the
    // same socket instead of being missed.
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // Nexthop objects' group lies beyond the bind's bit mask. A kernel without them
    // refuses it, and then no route names one.
    const int nexthops = RTNLGRP_NEXTHOP;
    (void)::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &nexthops, sizeof nexthops);
    // Asks for 1 << 20 = 1048576 bytes, so a burst of changes is less likely to overflow the
    // queue. A refusal only leaves the queue smaller.
    int big = 1 << 20;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sock_ = std::make_unique<Fd>(fd.release());
    routes_known_ = dump_all();
    // Attached after the first dump, which does its own blocking reads on this socket.
    route_source_.reset(g_unix_fd_source_new(sock_->get(), G_IO_IN));
    g_source_set_callback(
        route_source_.get(),
        G_SOURCE_FUNC(&SystemMonitor::on_fd),
        this, nullptr);
    g_source_attach(route_source_.get(), ctx_.get());
  }

  bool send_dump(std::uint16_t type, std::uint8_t family, std::uint32_t seq) {
    struct {
      nlmsghdr h;
      union {
        ifinfomsg link;
        rtmsg route;
        nhmsg nexthop;
      } body;
    } req{};
    const std::size_t body = type == RTM_GETLINK      ? sizeof(ifinfomsg)
                             : type == RTM_GETNEXTHOP ? sizeof(nhmsg)
                                                      : sizeof(rtmsg);
    // Only the union member in use is sent: a link request is 16 + 16 = 32 bytes long, a route
    // request 16 + 12 = 28, a nexthop request 16 + 8 = 24.
    req.h.nlmsg_len = NLMSG_LENGTH(body);
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    if (type == RTM_GETLINK) {
      req.body.link.ifi_family = family;
    } else if (type == RTM_GETNEXTHOP) {
      req.body.nexthop.nh_family = family;
    } else {
      req.body.route.rtm_family = family;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(sock_->get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
  }

  // Overflow means messages were lost and makes dump_all() start over; Failed makes it give up.
  enum class Read { Done, Overflow, Failed };

  // Reads until the dump with this sequence number ends; other messages are applied too.
  Read read_dump(std::uint32_t seq) {
    for (;;) {
      pollfd p{sock_->get(), POLLIN, 0};
      // The three seconds apply to each wait for a datagram, not to the whole dump. A timeout
      // gives 0 and counts as Failed.
      const int ready = ::poll(&p, 1, 3000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Read::Failed;
      const ssize_t n = ::recv(sock_->get(), buf_.data(), buf_.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == ENOBUFS ? Read::Overflow : Read::Failed;
      }
      bool done = false;
      std::size_t off = 0;
      while (off + sizeof(nlmsghdr) <= static_cast<std::size_t>(n)) {
        nlmsghdr h;
        std::memcpy(&h, buf_.data() + off, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || off + h.nlmsg_len > static_cast<std::size_t>(n)) break;
        // Change messages may arrive between the dump's parts; they carry another sequence number
        // or type and so do not end it.
        if (h.nlmsg_seq == seq && (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR)) done = true;
        off += NLMSG_ALIGN(h.nlmsg_len);
      }
      table_.apply(std::span(buf_.data(), static_cast<std::size_t>(n)));
      if (done) return Read::Done;
    }
  }

  bool dump_all() {
    // Each attempt begins with an empty table, since after an overflow it is unknown which entries
    // are stale. After five overflows the routes count as unknown.
    for (int attempt = 0; attempt < 5; ++attempt) {
      table_.clear();
      bool overflow = false;
      // Links, then the nexthop objects routes may name, then the routes. A kernel
      // without nexthop objects answers their dump with an error, which ends it.
      const std::pair<std::uint16_t, std::uint8_t> dumps[] = {{RTM_GETLINK, AF_UNSPEC},
                                                              {RTM_GETNEXTHOP, AF_UNSPEC},
                                                              {RTM_GETROUTE, AF_INET},
                                                              {RTM_GETROUTE, AF_INET6}};
      for (const auto& [type, family] : dumps) {
        // A fresh number for each dump keeps a late end message of an abandoned one from ending
        // the next.
        const std::uint32_t seq = ++seq_;
        if (!send_dump(type, family, seq)) return false;
        const Read r = read_dump(seq);
        if (r == Read::Failed) return false;
        if (r == Read::Overflow) {
          overflow = true;
          break;
        }
      }
      if (!overflow) return true;
    }
    return false;
  }

  static gboolean on_fd(gint, GIOCondition, gpointer self) {
    static_cast<SystemMonitor*>(self)->on_routes();
    return G_SOURCE_CONTINUE;
  }

  void on_routes() {
    for (;;) {
      // Reads until the queue is empty and reports once afterwards, so a burst of route changes
      // yields at most one report.
      const ssize_t n = ::recv(sock_->get(), buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Messages were lost: start again from a fresh dump.
        if (errno == ENOBUFS) routes_known_ = dump_all();
        break;
      }
      if (n == 0) break;
      table_.apply(std::span(buf_.data(), static_cast<std::size_t>(n)));
    }
    report();
  }

  // ---- NetworkManager

  void open_bus() {
    std::string address;
    if (options_.bus_address) {
      address = *options_.bus_address;
    } else {
      GError* raw = nullptr;
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
      Error err(raw);
      // Without a bus address or connection bus_ stays null and expensive_ false; the routes are
      // still watched.
      if (!a) return;
      address = a;
      g_free(a);
    }
    GError* raw = nullptr;
    // This opens a new connection instead of the process's shared one, so run() can close it
    // without affecting other users of the bus.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    Error err(raw);
    if (!conn) return;
    bus_.reset(conn);
    // Losing the bus must not end the whole process.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    // Subscribing comes before read_metered(), so a change after that read is still signalled. The
    // handlers run only once the main loop does.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kNm,
        G_DBUS_SIGNAL_FLAGS_NONE, &SystemMonitor::on_owner, this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        conn, kNm, "org.freedesktop.DBus.Properties", "PropertiesChanged", kNmPath, kNm, G_DBUS_SIGNAL_FLAGS_NONE,
        &SystemMonitor::on_properties, this, nullptr));
    // NetworkManager's own older form of the same signal.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(conn, kNm, kNm, "PropertiesChanged", kNmPath, nullptr,
                                                                G_DBUS_SIGNAL_FLAGS_NONE, &SystemMonitor::on_properties,
                                                                this, nullptr));
    read_metered();
  }

  void read_metered() {
    GError* raw = nullptr;
    // Asks without starting NetworkManager when it is not running, and waits at most two seconds.
    // This blocks the monitor's thread; route messages queue on the socket meanwhile.
    Variant reply(g_dbus_connection_call_sync(bus_.get(), kNm, kNmPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kNm, "Metered"), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &raw));
    Error err(raw);
    // Reset first, so an error, a timeout or a value of another type counts as not metered.
    expensive_ = false;
    if (!reply) return;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    Variant value(inner);
    if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
      expensive_ = metered_is_expensive(g_variant_get_uint32(value.get()));
    }
  }

  static void on_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer self) {
    auto* m = static_cast<SystemMonitor*>(self);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    // The "&s" formats borrow the strings from params, so nothing is freed here.
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means the name has left the bus, so the last metered value no longer
    // holds. A new owner is asked afresh.
    if (new_owner && *new_owner) {
      m->read_metered();
    } else {
      m->expensive_ = false;
    }
    m->report();
  }

  static void on_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                            gpointer self) {
    auto* m = static_cast<SystemMonitor*>(self);
    GVariant* changed = nullptr;
    // The standard signal carries the interface name, the changed properties and the invalidated
    // names; the older form carries just the changed properties.
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
      const gchar* iface = nullptr;
      g_variant_get_child(params, 0, "&s", &iface);
      if (!iface || std::strcmp(iface, kNm) != 0) return;
      changed = g_variant_get_child_value(params, 1);
    } else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(a{sv})"))) {
      changed = g_variant_get_child_value(params, 0);
    } else {
      return;
    }
    Variant dict(changed);
    Variant metered(g_variant_lookup_value(dict.get(), "Metered", G_VARIANT_TYPE_UINT32));
    // A signal about other properties leaves the known value alone. With "Metered" present, 3 sets
    // expensive_ to true and 2 sets it to false.
    if (!metered) return;
    m->expensive_ = metered_is_expensive(g_variant_get_uint32(metered.get()));
    m->report();
  }

  // ---- reports

  void report() {
    Path p;
    // Unknown counts as online: if the dump failed, this is true whatever the table holds. Only a
    // complete dump without a usable default route gives offline.
    p.online = !options_.watch_routes || !routes_known_ || table_.online();
    p.expensive = expensive_;
    // reported_ lets the first report through even when it equals a default Path, online and not
    // expensive.
    if (reported_ && p == last_) return;
    reported_ = true;
    // Stored before the call, so a receiver that throws is not given the same path again.
    last_ = p;
    // The handlers are called from GLib's C code, and no exception may escape the thread, so it
    // ends here.
    try {
      on_path_(p);
    } catch (...) {
      std::fputs("[tamo] network monitor: a report failed in its receiver\n", stderr);
    }
  }

  SystemMonitorOptions options_;
  std::function<void(const Path&)> on_path_;
  std::unique_ptr<GMainContext, ContextUnref> ctx_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  std::thread thread_;
  // The rest belongs to the monitor's thread.
  std::unique_ptr<Fd> sock_;
  std::unique_ptr<GSource, SourceDrop> route_source_;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus_;
  std::vector<guint> subscriptions_;
  // Holds one datagram of up to 65536 bytes. read_dump() and on_routes() share it on one thread,
  // and on_routes() starts a dump only after a failed read, when no data in it is pending.
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(1 << 16);
  RouteTable table_;
  std::uint32_t seq_ = 0;
  // True only while the latest dump_all() succeeded; a later overflow sets it anew.
  bool routes_known_ = false;
  bool expensive_ = false;
  bool reported_ = false;
  Path last_;
};

}  // namespace

// Only stores the options; the sockets and the thread come with start().
std::unique_ptr<Monitor> make_system_monitor(SystemMonitorOptions options) {
  return std::make_unique<SystemMonitor>(std::move(options));
}

}  // namespace platform::netmon
