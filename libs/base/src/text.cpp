/*
 * Text helpers for UTF-8, hex, base64 and rounding. Two decoders treat bad UTF-8 differently:
 * decode_at, behind next_scalar, utf8_valid and utf8_length, rejects one byte at a time, while
 * lossy_utf8 replaces a whole broken sequence at once. Hex and both base64 alphabets decode
 * strictly and give an empty optional on any bad character or length. The base64 variants share
 * one encoder and one decoder, which differ by alphabet and padding.
 */
#include "base/text.hpp"

#include <cmath>

namespace base {

bool is_control_scalar(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control_char(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up are not judged alone, as they are also continuation bytes: C3 A4 is a
    // letter, C2 80 a control character.
    if (b <= 0x1F || b == 0x7F) return true;
    // U+0080..U+009F are encoded C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

namespace {

// Length of the valid UTF-8 sequence at s[i] (its value in cp), or 0.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  // Smallest value that needs n bytes; a lower result is an overlong form.
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Keeps the payload bits of the first byte: 5, 4 or 3 for n = 2, 3 or 4. For E2 82 AC, v goes
  // 0x2, 0x82, 0x20AC.
  char32_t v = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  // E0 80 80 gives 0, below 0x800, and ED A0 80 gives the surrogate 0xD800; both are refused here
  // although their bytes have the right shape.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

size_t seq_len(std::string_view s, size_t i) {
  char32_t cp;
  return decode_at(s, i, cp);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Needs i < s.size(). It moves i forward by at least one, so a loop over the text ends. A genuine
// U+FFFD in the text returns the same value as a bad byte, but moves i by 3 instead of 1.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  const size_t n = decode_at(s, i, cp);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

// The caller must pass a valid scalar value, as nothing is checked here: the surrogate U+D800
// would become ED A0 80, which utf8_valid refuses.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy_utf8(std::string_view bytes, std::size_t max_chars) {
  // Whole valid text is copied unchanged; with a limit the loop has to count characters even when
  // all are valid.
  if (max_chars == std::string_view::npos && utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  // Only a first guess: max_chars counts characters, not bytes, and a replaced byte grows to
  // three.
  out.reserve(bytes.size() < max_chars ? bytes.size() : max_chars);
  std::size_t chars = 0;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n && chars < max_chars) {
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      ++chars;
      continue;
    }
    // Expected length and the allowed range of the second byte (excludes overlongs,
    // surrogates and values above U+10FFFF).
    std::size_t len = 0;
    // Only the second byte has a narrower range. With ED the upper bound is 9F, so ED A0 80 breaks
    // at once and yields three replacements, one per byte.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      ++chars;
      continue;
    }
    // Consume the maximal subpart: as many valid continuation bytes as fit; the byte
    // that breaks it off starts afresh.
    std::size_t j = 1;
    while (j < len && i + j < n) {
      const auto b = static_cast<uint8_t>(bytes[i + j]);
      const uint8_t l = j == 1 ? lo : 0x80;
      const uint8_t h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++j;
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    // j is at least 1, so the loop advances. For E2 82 61, j stops at 2: one replacement covers E2
    // 82, and 61 is then read as a plain "a".
    i += j;
    ++chars;
  }
  return out;
}

bool utf8_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Counts each invalid byte as one, as next_scalar steps. A cut-off E2 82 thus counts 2 here, but
// becomes a single character in lossy_utf8.
std::size_t utf8_length(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = seq_len(s, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the locale has no
// influence.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that b >> 4 is an index from 0 to 15 for bytes above 0x7F as well.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Accepts both letter cases; an empty input gives an empty string, not a failure.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

namespace {

std::string b64_encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  // One left-over byte gives two characters, two give three. "f" (0x66) becomes 25 and 32, so
  // "Zg", plus "==" when padded.
  if (rest) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> b64_decode(std::string_view in, const char* alphabet, bool padded) {
  if (padded) {
    // Padding is mandatory in this mode, and at most two signs are removed; any other "=" fails
    // the alphabet lookup below.
    if (in.size() % 4) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < in.size() && in[in.size() - 1 - pads] == '=') ++pads;
    in.remove_suffix(pads);
  }
  // A single left-over character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  int map[256];
  for (int& m : map) m = -1;
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = k;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = map[c];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc without harm, since at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

constexpr const char* kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr const char* kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64url_encode(std::string_view bytes) { return b64_encode(bytes, kUrlAlphabet, false); }
std::optional<std::string> base64url_decode(std::string_view text) {
  return b64_decode(text, kUrlAlphabet, false);
}
std::string base64_encode(std::string_view bytes) { return b64_encode(bytes, kStdAlphabet, true); }
std::optional<std::string> base64_decode(std::string_view text) {
  return b64_decode(text, kStdAlphabet, true);
}

// std::round sends halves away from zero: 2.25 becomes 22.5, then 23, then 2.3, and -0.05 becomes
// -0.1.
double round1(double v) { return std::round(v * 10.0) / 10.0; }
double round2(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace base
