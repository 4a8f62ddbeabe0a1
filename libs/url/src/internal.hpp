// Pieces of the URL parser shared between its source files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace url::detail {

// True when byte `c` is in the percent-encode set.
bool in_encode_set(unsigned char c, EncodeSet set);
// Appends byte `c` to `out`, percent-encoded when it is in the set.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);

// The host parser: a serialized host and its kind, or nothing on failure.
struct ParsedHost {
  std::string text;
  HostKind kind = HostKind::Domain;
};
std::optional<ParsedHost> parse_host(std::string_view input, bool is_opaque);

// The IPv4 and IPv6 parts of the host parser.
std::optional<uint32_t> parse_ipv4(std::string_view input);
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv4(uint32_t address);
std::string serialize_ipv6(const std::array<uint16_t, 8>& address);  // without brackets

}  // namespace url::detail
