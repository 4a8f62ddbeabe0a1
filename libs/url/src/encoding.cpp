// Percent-encoding, percent-decoding and the application/x-www-form-urlencoded format.
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "internal.hpp"
#include "url/url.hpp"

namespace url {
namespace detail {

// Path, userinfo, component and form build on one another, so each is returned as soon as its own
// characters are added, and a change to path reaches the three after it. Fragment and the two
// query sets stand apart: fragment has the backtick but not "#", query the reverse.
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

// Works on single bytes, so a character beyond ASCII becomes one escape per UTF-8 byte: "é" gives
// "%C3%A9". "%" itself is only in the component and form sets; with the others, existing escapes
// pass through unchanged.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Has to come before the set test, because the form set contains the space and would turn it
  // into "%20". A real "+" becomes "%2B", which keeps the two apart.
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

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie within the input, so a final "%4" is copied as it is. Decoded text is
    // not scanned again: "%2541" gives "%41".
    if (input[i] == '%' && i + 2 < input.size() && base::is_hex_digit(input[i + 1]) &&
        base::is_hex_digit(input[i + 2])) {
      out.push_back(
          static_cast<char>(base::hex_value(input[i + 1]) * 16 + base::hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  // "+" has to turn into a space before the escapes are decoded; in the other order a "%2B" would
  // end up as a space too.
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return base::lossy_utf8(percent_decode(plus));
  };
  std::size_t start = 0;
  // After the last sequence, start is size + 1, which ends the loop. Empty sequences are skipped:
  // "a=1&&b" gives ("a", "1") and ("b", "").
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view seq = input.substr(start, end - start);
    if (!seq.empty()) {
      // Only the first "=" splits, so "a=b=c" has the value "b=c".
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
    // Works as a test for the first pair because each pair writes at least its "=".
    if (!out.empty()) out.push_back('&');
    out += percent_encode(base::lossy_utf8(name), EncodeSet::FormUrlencoded);
    out.push_back('=');
    out += percent_encode(base::lossy_utf8(value), EncodeSet::FormUrlencoded);
  }
  return out;
}

}  // namespace url
