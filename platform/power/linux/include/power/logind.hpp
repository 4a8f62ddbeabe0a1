// logind on the system bus: a connection of our own (to a given bus address in tests) and
// its inhibitor locks. A lock is a file descriptor; closing it releases the lock.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

namespace platform::power::logind {

struct ObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

// A file descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Connects to `address` ("unix:path=…"), or to the system bus when it is empty. Null
// without a bus. Call it with the GMainContext that should receive the connection's
// signals as the thread's default.
Connection connect(const std::string& address);

// Inhibit(what, who, why, mode) of org.freedesktop.login1.Manager; none when logind is
// absent or refuses.
std::optional<Fd> inhibit(GDBusConnection* bus, const char* what, const char* who, const std::string& why,
                          const char* mode);

}  // namespace platform::power::logind
