// Percent-encoding, percent-decoding and the application/x-www-form-urlencoded format.
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "internal.hpp"
#include "url/url.hpp"

namespace url {
namespace detail {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

std::string utf8_sanitize(std::string_view in) {
  if (base::utf8_valid(in)) return std::string(in);
  std::string out;
  out.reserve(in.size() + 8);
  std::size_t start = 0;  // first byte of the sequence being decoded
  int needed = 0, seen = 0;
  unsigned lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      start = i;
      if (b <= 0x7F) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        out += kReplacement;
      }
      ++i;
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence ends early: one replacement, and this byte starts afresh.
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacement;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    ++seen;
    ++i;
    if (seen == needed) {
      out.append(in.substr(start, i - start));
      needed = seen = 0;
    }
  }
  if (needed != 0) out += kReplacement;
  return out;
}

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Every set contains the C0 controls and everything above U+007E.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
    case EncodeSet::Userinfo:
    case EncodeSet::Component:
    case EncodeSet::FormUrlencoded:
      break;
  }
  // Path: the query set and ? ^ ` { }.
  bool path = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
              c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  // Userinfo: the path set and / : ; = @ [ \ ] ^ |.
  bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                  (c >= '[' && c <= '^') || c == '|';
  if (set == EncodeSet::Userinfo) return userinfo;
  // Component: the userinfo set and $ % & + ,.
  bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
  if (set == EncodeSet::Component) return component;
  // Form: the component set and ! ' ( ) ~.
  return component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set == EncodeSet::FormUrlencoded && c == ' ') {
    out.push_back('+');
  } else if (in_encode_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace detail

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) detail::append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && base::is_hex_digit(input[i + 1]) &&
        base::is_hex_digit(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return detail::utf8_sanitize(percent_decode(plus));
  };
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view seq = input.substr(start, end - start);
    if (!seq.empty()) {
      std::size_t eq = seq.find('=');
      std::string_view name = seq.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : seq.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return out;
}

std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(detail::utf8_sanitize(name), EncodeSet::FormUrlencoded);
    out.push_back('=');
    out += percent_encode(detail::utf8_sanitize(value), EncodeSet::FormUrlencoded);
  }
  return out;
}

}  // namespace url
