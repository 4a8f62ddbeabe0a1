// The system random source.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// `n` bytes from the kernel's random source (getrandom). Blocks only until the pool is
// initialised at boot; never returns fewer bytes.
std::string random_bytes(std::size_t n);

// `n` random bytes as 2n lower-case hexadecimal characters.
std::string random_hex(std::size_t n);

}  // namespace base
