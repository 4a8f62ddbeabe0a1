// While no server is reachable: a watch on the folder where the server's socket appears
// (inotify, on the mainloop), so that a returning server is tried at once and an absent
// one costs nothing. The socket is the one libpulse would use: the given server or
// PULSE_SERVER when it is a unix socket, else PULSE_RUNTIME_PATH's or
// $XDG_RUNTIME_DIR/pulse's "native". For a server elsewhere (tcp) nothing can be watched;
// the slow retry timer alone remains.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "pulse_state.hpp"

namespace platform::audio::pulse {

struct SocketWatch {
  State* s = nullptr;
  std::string socket;   // the socket's path; empty: none to watch
  int fd = -1;          // inotify
  int wd = -1;
  std::string watched;  // the folder watched: the socket's, or the nearest that exists
  std::string next;     // the name in `watched` that leads to the socket
  pa_io_event* io = nullptr;
  bool seen = false;    // the socket as the last attempt found it
  struct stat last {};

  ~SocketWatch() { disarm(); }
  void disarm() {
    if (io) s->api()->io_free(io);
    io = nullptr;
    if (fd >= 0) close(fd);
    fd = wd = -1;
    watched.clear();
  }
};

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The unix socket of a server string ("unix:/path", "/path"); empty for anything else.
std::string unix_path(const std::string& server) {
  std::string first = server.substr(0, server.find(' '));
  if (first.rfind("unix:", 0) == 0) first.erase(0, 5);
  return !first.empty() && first[0] == '/' ? first : std::string();
}

std::string socket_path(const PulseOptions& o) {
  if (!o.server.empty()) return unix_path(o.server);
  if (const std::string server = env("PULSE_SERVER"); !server.empty()) return unix_path(server);
  if (const std::string runtime = env("PULSE_RUNTIME_PATH"); !runtime.empty()) return runtime + "/native";
  if (const std::string xdg = env("XDG_RUNTIME_DIR"); !xdg.empty()) return xdg + "/pulse/native";
  return {};
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void on_watch(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* ud);

// Watches the socket's folder, or the nearest folder above it that exists.
void arm(SocketWatch& w) {
  std::string dir = parent_of(w.socket), next = w.socket.substr(w.socket.rfind('/') + 1);
  struct stat st {};
  while (dir != "/" && stat(dir.c_str(), &st) != 0) {
    next = dir.substr(dir.rfind('/') + 1);
    dir = parent_of(dir);
  }
  if (dir == w.watched) return;
  w.disarm();
  w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd < 0) return;
  w.wd = inotify_add_watch(w.fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
  w.io = w.wd >= 0 ? w.s->api()->io_new(w.s->api(), w.fd, PA_IO_EVENT_INPUT, on_watch, &w) : nullptr;
  if (!w.io) {
    w.disarm();
    return;
  }
  w.watched = dir;
  w.next = next;
}

bool socket_is_new(const SocketWatch& w) {
  struct stat st {};
  if (w.socket.empty() || stat(w.socket.c_str(), &st) != 0) return false;
  return !w.seen || !same(st, w.last);
}

void on_watch(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
  auto& w = *static_cast<SocketWatch*>(ud);
  guarded("pulse socket watch", [&] {
    alignas(inotify_event) char buf[4096];
    bool ours = false;
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && w.next == ev->name) ours = true;
        if (ev->mask & IN_IGNORED) ours = true;  // the folder went: look again from above
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (!ours) return;
    w.watched.clear();  // re-arm below, perhaps deeper
    arm(w);
    if (socket_is_new(w)) server_appeared(*w.s);
  });
}

SocketWatch& watch_of(State& s) {
  if (!s.watch) {
    s.watch = std::make_shared<SocketWatch>();
    s.watch->s = &s;
    s.watch->socket = socket_path(s.options);
  }
  return *s.watch;
}

}  // namespace

bool watch_for_server(State& s) {
  SocketWatch& w = watch_of(s);
  if (w.socket.empty()) return false;
  arm(w);
  return socket_is_new(w);
}

void note_attempt(State& s) {
  SocketWatch& w = watch_of(s);
  struct stat st {};
  w.seen = !w.socket.empty() && stat(w.socket.c_str(), &st) == 0;
  if (w.seen) w.last = st;
}

void stop_watching(State& s) {
  if (s.watch) s.watch->disarm();
}

}  // namespace platform::audio::pulse
