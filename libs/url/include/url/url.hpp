// A URL parser that follows the WHATWG URL Standard. It is the one parser every rule
// of the program uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

// A parsed URL record. Field texts are as the standard's serializer produces them:
// percent-encoded, the scheme lower case, special hosts lower case and in ASCII.
struct Url {
  std::string scheme;                 // without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialized host ("[::1]" for IPv6); none when null
  HostKind host_kind = HostKind::None;
  std::optional<uint16_t> port;       // none when null (a default port is dropped)
  bool opaque_path = false;
  std::vector<std::string> path;      // segments; when opaque_path, one element
  std::optional<std::string> query;   // without "?"; an empty query is "" (distinct from none)
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // The serializer (href), optionally without the fragment.
  std::string href(bool exclude_fragment = false) const;
  // The serialized path ("/a/b", or the opaque path).
  std::string pathname() const;
  // "?" + query, or "" when the query is none or empty (the API's search getter).
  std::string search() const;
  // "#" + fragment, or "" when none or empty.
  std::string hash() const;
  // host, or "" when none.
  std::string hostname() const;
  // host plus ":port" when there is a port.
  std::string host_and_port() const;
  // The origin's serialization ("https://a.example:8443"), or "null" for opaque origins.
  std::string origin() const;
};

// Parses `input` against an optional base URL. Nothing on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
std::optional<Url> parse(std::string_view input, std::string_view base);

// Percent-encode sets of the standard.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded };

// Percent-encodes the bytes of UTF-8 `input` that are in the set (upper-case hex).
// With FormUrlencoded, a space becomes "+".
std::string percent_encode(std::string_view input, EncodeSet set);
// Percent-decodes bytes ("%" not followed by two hex digits stays as it is).
std::string percent_decode(std::string_view input);

// The application/x-www-form-urlencoded parser and serializer.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input);
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

// The standard's "domain to ASCII" (UTS #46 through ICU); nothing on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// "http", "https", "ws", "wss", "ftp" and "file" (lower case, without ":").
bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing for any other scheme.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace url
