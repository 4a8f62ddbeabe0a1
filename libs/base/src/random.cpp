/*
 * Provides random bytes from the kernel, raw or as hex, and aborts the process if the source
 * fails.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"

namespace base {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so continue behind those already received.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: nothing safe can go on
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string random_hex(std::size_t n) { return hex_lower(random_bytes(n)); }

}  // namespace base
