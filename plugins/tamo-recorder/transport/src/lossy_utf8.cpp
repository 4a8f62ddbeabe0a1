/*
 * Turns arbitrary bytes into valid UTF-8 of at most max_chars scalar values in a single pass,
 * putting U+FFFD in place of each malformed piece.
 */
#include <cstdint>

#include "tamo_recorder/transport.hpp"

namespace macos {

std::string lossy_utf8(std::string_view bytes, std::size_t max_chars) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() < max_chars ? bytes.size() : max_chars);
  std::size_t chars = 0;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n && chars < max_chars) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      ++chars;
      continue;
    }
    // Expected length and the allowed range of the second byte (excludes overlongs,
    // surrogates and values above U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      // Only the second byte's range is narrowed: ED A0 80 (a surrogate) stops at A0, above 9F,
      // and ends as three replacements, one per byte.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte or an impossible lead byte is replaced on its own.
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      ++chars;
      continue;
    }
    // Consume the maximal subpart: as many valid continuation bytes as fit.
    std::size_t j = 1;
    while (j < len && i + j < n) {
      const auto b = static_cast<std::uint8_t>(bytes[i + j]);
      const std::uint8_t l = j == 1 ? lo : 0x80;
      const std::uint8_t h = j == 1 ? hi : 0xBF;
      // The offending byte is not consumed: E2 82 41 stops with j = 2, gives one U+FFFD, and 41 is
      // then read afresh as "A".
      if (b < l || b > h) break;
      ++j;
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += j;
    ++chars;
  }
  return out;
}

}  // namespace macos
