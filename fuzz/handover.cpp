// The single-instance hand-over as it arrives on the socket from a later launch (or from
// anything else of the same user that connects): a frame is taken only when its length
// prefix fits what came and its message reads as a hand-over; only then is it answered,
// and what is taken is what the message says. A frame the sender makes of it is taken
// back unchanged.
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz.hpp"
#include "shell/plugins/single_instance.hpp"

namespace si = shell::single_instance;

namespace {

struct Received {
  std::optional<si::Handover> handover;
  std::string answer;  // what the reader sent back
};

// Sends `bytes` and closes the sending side, then lets the reader take one frame.
Received deliver(std::string_view bytes) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  int size = int(bytes.size()) + 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t w = ::send(fds[0], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w <= 0) break;  // more than the socket holds: the rest never comes
    sent += std::size_t(w);
  }
  ::shutdown(fds[0], SHUT_WR);
  Received r;
  r.handover = si::receive_handover(fds[1], std::chrono::milliseconds(200));
  char buf[16];
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 0) == 1) {
    const ssize_t n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    r.answer.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 14)) return 0;  // all of it fits in the socket at once
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto got = deliver(bytes);

  // What the frame says, read independently.
  std::optional<si::Handover> want;
  if (bytes.size() >= 4) {
    const std::size_t n = (std::size_t(std::uint8_t(bytes[0])) << 24) | (std::size_t(std::uint8_t(bytes[1])) << 16) |
                          (std::size_t(std::uint8_t(bytes[2])) << 8) | std::uint8_t(bytes[3]);
    if (n <= bytes.size() - 4) {
      if (auto h = si::decode_handover(bytes.substr(4, n))) want = *h;
    }
  }
  FUZZ_CHECK(got.handover.has_value() == want.has_value());
  FUZZ_CHECK(got.answer == (want ? "k" : ""));
  if (!want) return 0;
  FUZZ_CHECK(got.handover->args == want->args && got.handover->cwd == want->cwd);

  // The sender's frame of what was taken comes back the same.
  const auto again = deliver(si::frame_handover(want->args, want->cwd));
  FUZZ_CHECK(again.handover.has_value() && again.answer == "k");
  FUZZ_CHECK(again.handover->args == want->args && again.handover->cwd == want->cwd);
  return 0;
}
