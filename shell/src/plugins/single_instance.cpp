#include "shell/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/plugins/deep_link.hpp"
#include "shell/private_folder.hpp"

namespace shell::single_instance {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
// A later launch waits this long for its acknowledgement. The listener hears one peer at
// a time, so its message deadline (2 s unless told) stays well below: a peer that
// trickles its bytes must not hold it past the moment a real later launch gives up.
constexpr int kAckTimeoutMs = 5000;
// The listener wakes for a peer or for stop() (the Exit run event); only an event loop
// that ends without that event (a failed setup) is noticed by this slow look.
constexpr int kStopCheckMs = 60'000;

using SteadyClock = std::chrono::steady_clock;

Error sys_error(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

bool fill_addr(const std::filesystem::path& p, sockaddr_un& addr) {
  std::string s = p.string();
  if (s.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Waits until `fd` is ready for `events`, at most `ms`.
bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly `n` bytes before `deadline`.
bool read_all(int fd, char* data, std::size_t n, SteadyClock::time_point deadline) {
  while (n > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0 || !wait_fd(fd, POLLIN, static_cast<int>(left))) return false;
    ssize_t r = ::recv(fd, data, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Guard {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::filesystem::path path;
  ino_t inode = 0;
  std::mutex mu;
  bool stopped = false;

  void stop() {
    std::lock_guard lk(mu);
    if (stopped) return;
    stopped = true;
    if (wake[1] >= 0) {
      char c = 'x';
      (void)!::write(wake[1], &c, 1);
    }
    // The socket is removed only while it is still the one this process bound.
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) {
      ::unlink(path.c_str());
    }
  }
  bool is_stopped() {
    std::lock_guard lk(mu);
    return stopped;
  }
  ~Guard() {
    for (int fd : {listen_fd, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void default_end_process() {
  std::fflush(nullptr);
  std::_Exit(0);
}

// Hands this launch over on a connected socket and waits for the running instance's
// acknowledgement (for a bounded time).
void hand_over(int fd, const std::vector<std::string>& args, const std::string& cwd) {
  const std::string frame = frame_handover(args, cwd);
  if (write_all(fd, frame.data(), frame.size())) {
    char ack = 0;
    (void)read_all(fd, &ack, 1, SteadyClock::now() + std::chrono::milliseconds(kAckTimeoutMs));
  }
}

void listen_loop(std::shared_ptr<Guard> g, AppHandle app, SecondLaunch cb, std::chrono::milliseconds deadline) {
  set_thread_name("tamo-instance");
  for (;;) {
    if (g->is_stopped() || app.loop_ended()) break;
    pollfd fds[2] = {{g->listen_fd, POLLIN, 0}, {g->wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, kStopCheckMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(g->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ok = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
              peer_allowed(cred, ::geteuid());
    std::optional<Handover> h;
    if (ok) h = receive_handover(c, deadline);
    ::close(c);
    if (!h) continue;
    try {
      if (cb) cb(app, h->args, h->cwd);
    } catch (...) {
    }
    try {
      std::vector<std::string> rest(h->args.size() > 1 ? h->args.begin() + 1 : h->args.end(), h->args.end());
      (void)deep_link::deliver(app, rest);
    } catch (...) {
    }
  }
  g->stop();
}

}  // namespace

bool peer_allowed(const ucred& peer, uid_t self) { return peer.uid == self; }

std::expected<void, Error> clear_non_socket(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(sys_error("cannot read " + path.string()));
  }
  if (S_ISSOCK(st.st_mode)) return {};
  // Inside our private folder, so whatever is there is ours: a folder goes with what it
  // holds (links in it are removed, not followed).
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(Error{"cannot remove " + path.string() + ": " + ec.message()});
  }
  return {};
}

std::expected<void, Error> check_private_folder(const std::filesystem::path& dir) { return private_folder::check(dir); }

std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd) {
  return base::dump(base::json{{"args", args}, {"cwd", cwd}});
}

std::string frame_handover(const std::vector<std::string>& args, const std::string& cwd) {
  const std::string body = encode_handover(args, cwd);
  std::string frame;
  frame.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((body.size() >> shift) & 0xff));
  frame += body;
  return frame;
}

std::optional<Handover> receive_handover(int fd, std::chrono::milliseconds within) {
  const auto deadline = SteadyClock::now() + within;
  unsigned char len[4];
  if (!read_all(fd, reinterpret_cast<char*>(len), 4, deadline)) return std::nullopt;
  std::size_t n = (std::size_t(len[0]) << 24) | (std::size_t(len[1]) << 16) | (std::size_t(len[2]) << 8) | len[3];
  if (n > kMaxMessage) return std::nullopt;
  std::string body(n, '\0');
  if (n > 0 && !read_all(fd, body.data(), n, deadline)) return std::nullopt;
  auto h = decode_handover(body);
  if (!h) return std::nullopt;
  char ack = 'k';
  (void)write_all(fd, &ack, 1);
  return *h;
}

std::expected<Handover, Error> decode_handover(std::string_view text) {
  auto j = base::parse(text);
  if (!j || !j->is_object()) return std::unexpected(Error{"the hand-over is not a JSON object"});
  auto a = j->find("args");
  auto c = j->find("cwd");
  if (a == j->end() || !a->is_array() || c == j->end() || !c->is_string()) {
    return std::unexpected(Error{"the hand-over is incomplete"});
  }
  Handover h;
  for (const auto& v : *a) {
    if (!v.is_string()) return std::unexpected(Error{"a hand-over argument is not a text"});
    h.args.push_back(v.get<std::string>());
  }
  h.cwd = c->get<std::string>();
  return h;
}

std::filesystem::path default_fallback_folder() { return "/tmp/tamo-" + std::to_string(::geteuid()); }

std::expected<std::filesystem::path, SocketPathError> locate_socket(std::string_view identifier,
                                                                   const std::filesystem::path& fallback) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos) {
    return std::unexpected(SocketPathError{Error{"invalid application identifier"}, false});
  }
  std::filesystem::path dir;
  // $XDG_RUNTIME_DIR only when it is a private folder of ours: a folder others can write
  // to would let them put a listener of their own, or remove ours. The fallback must be
  // one too; one that another user made first (or a link, or a file) is never used.
  if (auto run = private_folder::runtime_dir()) {
    dir = *run;
  } else if (auto f = private_folder::open(fallback)) {
    dir = f->path();
  } else {
    return std::unexpected(SocketPathError{f.error(), true});
  }
  auto p = dir / (std::string(identifier) + ".instance");
  sockaddr_un addr{};
  if (!fill_addr(p, addr)) {
    return std::unexpected(SocketPathError{Error{"the socket path is too long: " + p.string()}, false});
  }
  return p;
}

std::expected<std::filesystem::path, Error> socket_path(std::string_view identifier) {
  auto p = locate_socket(identifier, default_fallback_folder());
  if (!p) return std::unexpected(p.error().error);
  return *p;
}

Plugin init(SecondLaunch on_second_launch) {
  Options o;
  o.on_second_launch = std::move(on_second_launch);
  return init(std::move(o));
}

Plugin init(Options options) {
  Plugin p;
  p.name = std::string(kPluginName);
  auto guard = std::make_shared<std::shared_ptr<Guard>>();
  SecondLaunch cb = std::move(options.on_second_launch);
  std::function<void()> end = options.end_process ? std::move(options.end_process) : default_end_process;
  const auto deadline = options.message_deadline;
  const auto fallback = options.fallback_folder.value_or(default_fallback_folder());
  p.setup = [guard, cb, end, deadline, fallback](AppHandle& app, const base::json&) -> std::expected<void, Error> {
    auto path = locate_socket(app.config().identifier, fallback);
    if (!path && path.error().no_private_folder) {
      // Nowhere safe to listen: this launch runs on its own, and later ones will too.
      std::fprintf(stderr, "[tamo] single instance: %s; running without hand-over between launches\n",
                   path.error().error.message.c_str());
      return {};
    }
    if (!path) return std::unexpected(path.error().error);
    sockaddr_un addr{};
    fill_addr(*path, addr);
    for (int attempt = 0; attempt < 3; ++attempt) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return std::unexpected(sys_error("cannot create a socket"));
      // Inside our private folder anything but a socket in the socket's place (a link,
      // a file left by something else) is in the way and goes; a link is never followed.
      if (auto r = clear_non_socket(*path); !r) {
        ::close(fd);
        return std::unexpected(r.error());
      }
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The arguments go only to a listener of our own user.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
            !peer_allowed(cred, ::geteuid())) {
          ::close(fd);
          return std::unexpected(Error{"the listener on " + path->string() + " belongs to another user"});
        }
        hand_over(fd, app.args(), app.cwd());
        ::close(fd);
        end();
        return std::unexpected(Error{"handed over to the running instance"});
      }
      int err = errno;
      if (err == ECONNREFUSED) {
        // Left by an instance that is gone: nobody accepts on it.
        struct stat st {};
        if (::lstat(path->c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path->c_str());
      } else if (err != ENOENT) {
        ::close(fd);
        errno = err;
        return std::unexpected(sys_error("cannot reach " + path->string()));
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int berr = errno;
        ::close(fd);
        if (berr == EADDRINUSE) continue;  // another launch bound it first: hand over to it
        errno = berr;
        return std::unexpected(sys_error("cannot bind " + path->string()));
      }
      ::chmod(path->c_str(), 0600);
      if (::listen(fd, 16) != 0) {
        int lerr = errno;
        ::close(fd);
        errno = lerr;
        return std::unexpected(sys_error("cannot listen on " + path->string()));
      }
      auto g = std::make_shared<Guard>();
      g->listen_fd = fd;
      g->path = *path;
      struct stat st {};
      if (::lstat(path->c_str(), &st) == 0) g->inode = st.st_ino;
      if (::pipe2(g->wake, O_CLOEXEC) != 0) return std::unexpected(sys_error("cannot create a pipe"));
      *guard = g;
      if (!app.runtime().spawn_blocking([g, app, cb, deadline] { listen_loop(g, app, cb, deadline); })) {
        return std::unexpected(Error{"cannot start the instance listener"});
      }
      return {};
    }
    return std::unexpected(Error{"cannot become the single instance"});
  };
  p.on_run_event = [guard](AppHandle&, const RunEvent& ev) {
    if (std::holds_alternative<Exit>(ev.kind) && *guard) (*guard)->stop();
  };
  return p;
}

}  // namespace shell::single_instance
