// Reproducible filler bytes for test files (chunk bodies and the like).
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace support {

// `n` bytes from a fixed generator: the same `stream` gives the same bytes every run.
inline std::string filler_bytes(std::size_t n, unsigned stream) {
  std::mt19937 gen(stream);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

}  // namespace support
