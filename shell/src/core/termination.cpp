// SIGTERM as a quit request: the signal's handler only writes a byte to a pipe (all a
// handler may do); a thread of the running application reads it and posts the request
// to the main thread, where it takes the road of every quit.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <csignal>

#include "core.hpp"

namespace shell::detail {

namespace {

// The pipe is made once and kept for the process's life, so a handler running late never
// writes to a descriptor closed (and perhaps reused) under it.
std::mutex g_mu;
bool g_held = false;             // under g_mu
struct sigaction g_previous {};  // under g_mu
std::atomic<int> g_write_fd{-1};  // lock-free, so the handler may read it
int g_read_fd = -1;  // under g_mu

extern "C" void on_term(int) {
  const int saved = errno;
  const char c = 't';
  const int fd = g_write_fd.load();
  if (fd >= 0) (void)!::write(fd, &c, 1);
  errno = saved;
}

void watch(std::weak_ptr<AppCore> weak, int signals, int stop) {
  set_thread_name("tamo-sigterm");
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents) return;
    char buf[16];
    while (::read(signals, buf, sizeof buf) > 0) {
    }
    if (auto core = weak.lock()) {
      (void)core->post([weak] {
        if (auto c = weak.lock()) guarded([&] { c->request_quit(QuitSource::Signal); });
      });
    }
  }
}

}  // namespace

std::unique_ptr<TermSignal> TermSignal::start(std::weak_ptr<AppCore> core) {
  std::lock_guard lk(g_mu);
  if (g_held) return nullptr;
  if (g_read_fd < 0) {
    int sig[2];
    if (::pipe2(sig, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    g_read_fd = sig[0];
    g_write_fd = sig[1];
  }
  char stale[16];
  while (::read(g_read_fd, stale, sizeof stale) > 0) {
  }
  std::unique_ptr<TermSignal> t(new TermSignal);
  if (::pipe2(t->stop_, O_CLOEXEC) != 0) return nullptr;
  try {
    t->thread_ = std::thread(watch, std::move(core), g_read_fd, t->stop_[0]);
  } catch (...) {
    return nullptr;  // the destructor closes the stop pipe
  }
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, &g_previous);
  g_held = true;
  return t;
}

TermSignal::~TermSignal() {
  if (thread_.joinable()) {
    {
      std::lock_guard lk(g_mu);
      ::sigaction(SIGTERM, &g_previous, nullptr);
    }
    const char c = 's';
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    std::lock_guard lk(g_mu);
    g_held = false;
  }
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace shell::detail
