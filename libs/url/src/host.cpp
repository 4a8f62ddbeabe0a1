// The host parser: domains (through ICU's UTS #46 processing), IPv4, IPv6 and opaque hosts.
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "internal.hpp"
#include "url/url.hpp"

namespace url {
namespace detail {
namespace {

// "%" is missing here on purpose of the opaque case: such hosts keep their escapes, while domains
// are decoded first and must not contain one afterwards.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Returns at least one part, even for empty input, so callers may use back() without a check. A
// trailing dot gives an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser. Values above 2^32 are kept saturated so that the range checks
// of the caller still see them as too large.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // The size checks keep a lone "0" decimal. "0x" with nothing after it leaves no digits and
  // counts as 0, "010" is octal 8, and "08" fails on the digit test below.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // The cap lies above every limit in parse_ipv4, the largest being 2^32, and is low enough that
  // 2^40 x 16 + 15 still fits into 64 bits.
  constexpr uint64_t kCap = uint64_t{1} << 40;
  uint64_t value = 0;
  for (char c : input) {
    const int d = base::hex_value(c);
    if (d < 0) return std::nullopt;
    const auto digit = static_cast<unsigned>(d);
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// "Ends in a number": the last non-empty label is all digits or a whole IPv4 number.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last)
      if (c < '0' || c > '9') digits = false;
    // Not covered by the number parser: "09" is invalid as octal but still counts as a number, so
    // parse_host refuses the host instead of taking it for a domain.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Neither decodes nor lower-cases. Empty input passes and gives an empty host of kind Opaque.
std::optional<ParsedHost> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  return ParsedHost{percent_encode(input, EncodeSet::C0Control), HostKind::Opaque};
}

// One UTS #46 processor per strictness, opened once.
struct Processors {
  // Null when ICU could not open the processor; domain_to_ascii then returns nothing.
  UIDNA* lenient = nullptr;
  UIDNA* strict = nullptr;
  Processors() {
    const uint32_t common = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    UErrorCode err = U_ZERO_ERROR;
    lenient = uidna_openUTS46(common, &err);
    if (U_FAILURE(err)) lenient = nullptr;
    err = U_ZERO_ERROR;
    strict = uidna_openUTS46(common | UIDNA_USE_STD3_RULES, &err);
    if (U_FAILURE(err)) strict = nullptr;
  }
  ~Processors() {
    if (lenient) uidna_close(lenient);
    if (strict) uidna_close(strict);
  }
  // A copy would close the same ICU handles a second time.
  Processors(const Processors&) = delete;
  Processors& operator=(const Processors&) = delete;
};

const Processors& processors() {
  // Opened on first use; the language guarantees that concurrent first calls initialize it once.
  static const Processors p;
  return p;
}

// ICU always checks hyphen placement and DNS lengths; the standard asks for them only
// when strict.
constexpr uint32_t kLenientIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

}  // namespace

std::optional<uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all bytes the others leave: with four parts it must be below 2^8, with
  // one below 2^32. For "1.2" the limit is 2^24 and the result is 1.0.0.2.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

// piece is the index of the next slot to fill, and compress the slot right after the "::", or -1
// as long as there was none.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Gives -1 past the end, so the look-ahead below needs no bounds checks.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
  auto hex = [](int c) -> int { return c < 0 ? -1 : base::hex_value(static_cast<char>(c)); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece is already consumed, so one seen here is the second of a "::". It
    // may occur once, since two gaps would leave their lengths open.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // Goes back over the digits, which were read as hexadecimal, to read them again as decimal.
      p -= length;
      // The address needs two free slots, so it can start at slot 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a slot: 192 and 168 give 192 x 256 + 168, or c0a8.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error; for "1::" the second colon is still there.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after the gap to the end. "1::2" has 2 in slot 2 with compress 2 and piece
    // 3, so one swap takes it to slot 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed to "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and best starting at 1 leaves a
    // single zero uncompressed.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before has already written its colon, so one more completes the "::"; at the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written so that a zero piece
      // prints as "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// The order matters: brackets decide first, then the opaque case, which must not be
// percent-decoded. What remains is decoded, mapped to ASCII, checked for forbidden characters and
// tested for IPv4.
std::optional<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{"[" + serialize_ipv6(*address) + "]", HostKind::Ipv6};
  }
  if (is_opaque) return parse_opaque_host(input);
  std::string domain = base::lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return std::nullopt;
  // Runs on the decoded text, so an escaped delimiter is caught as well: "a%2Fb" becomes "a/b" and
  // fails.
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return ParsedHost{serialize_ipv4(*v4), HostKind::Ipv4};
  }
  return ParsedHost{std::move(*ascii), HostKind::Domain};
}

}  // namespace detail

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  // An ASCII domain needs no mapping beyond lower-casing, and ASCII "xn--" labels are
  // taken as they are, as browsers do.
  if (!be_strict && detail::is_ascii(domain)) {
    if (domain.empty()) return std::nullopt;
    return base::ascii_lower(domain);
  }
  const auto& procs = detail::processors();
  UIDNA* idna = be_strict ? procs.strict : procs.lenient;
  if (!idna) return std::nullopt;
  std::string input = base::lossy_utf8(domain);
  std::string out(input.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()),
                                         out.data(), static_cast<int32_t>(out.size()), &info, &err);
    // The first buffer size is a guess. On overflow ICU reports the length it needs, and the
    // second attempt uses that.
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    uint32_t errors = info.errors;
    if (!be_strict) errors &= ~detail::kLenientIgnored;
    if (errors != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(len));
    // Mapping can remove every character, for example from a lone soft hyphen, and the empty-label
    // error is ignored when not strict.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace url
