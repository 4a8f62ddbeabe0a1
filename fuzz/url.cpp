// The URL parser, with and without a base ("input" or "input\nbase"): a parsed URL
// serializes to an href that parses to the same record and href; its origin parses to
// itself; percent-encoding and form-urlencoded text round-trip; the navigation rules
// allow a main frame or sub-frame only on the application's or an embed host's origin.
#include <algorithm>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "fuzz.hpp"
#include "navigation/rules.hpp"
#include "url/url.hpp"

namespace {

bool same_record(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.host_kind == b.host_kind && a.port == b.port && a.opaque_path == b.opaque_path && a.path == b.path &&
         a.query == b.query && a.fragment == b.fragment;
}

void check_parsed(const url::Url& u) {
  const std::string href = u.href();
  const auto again = url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(same_record(*again, u));

  const std::string origin = u.origin();
  if (origin != "null") {
    const auto o = url::parse(origin);
    FUZZ_CHECK(o.has_value());
    FUZZ_CHECK(o->origin() == origin);
  }
}

bool allowed_origin(const std::string& origin) {
  const auto& e = base::endpoints();
  if (origin == "https://" + e.app_host) return true;
  return std::any_of(e.embed_hosts.begin(), e.embed_hosts.end(),
                     [&](const std::string& h) { return origin == "https://" + h; });
}

void check_rules(std::string_view text) {
  const bool main_ok = tamo_navigation::is_main_frame_allowed(text);
  const bool frame_ok = tamo_navigation::is_frame_allowed(text);
  if (!main_ok && !frame_ok) return;
  if (frame_ok && (text == "about:srcdoc" || text == "about:blank" || text.starts_with("about:blank#"))) return;
  const auto u = url::parse(text);
  FUZZ_CHECK(u.has_value());
  if (main_ok) FUZZ_CHECK(u->origin() == "https://" + base::endpoints().app_host);
  if (frame_ok) FUZZ_CHECK(allowed_origin(u->origin()));
}

void check_encodings(std::string_view text) {
  for (auto set : {url::EncodeSet::C0Control, url::EncodeSet::Fragment, url::EncodeSet::Query,
                   url::EncodeSet::SpecialQuery, url::EncodeSet::Path, url::EncodeSet::Userinfo,
                   url::EncodeSet::Component, url::EncodeSet::FormUrlencoded}) {
    std::string encoded = url::percent_encode(text, set);
    if (set == url::EncodeSet::FormUrlencoded) {
      // A set that holds "%" and "+": the text comes back whole, "+" standing for a space.
      std::replace(encoded.begin(), encoded.end(), '+', ' ');
      FUZZ_CHECK(url::percent_decode(encoded) == text);
    } else if (set == url::EncodeSet::Component) {
      FUZZ_CHECK(url::percent_decode(encoded) == text);
    } else {
      // Sets without "%": what was escaped already stays escaped, and means the same.
      FUZZ_CHECK(url::percent_decode(encoded) == url::percent_decode(text));
    }
  }
  const auto pairs = url::form_urlencoded_parse(text);
  FUZZ_CHECK(url::form_urlencoded_parse(url::form_urlencoded_serialize(pairs)) == pairs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view input = in.line();
  const bool with_base = !in.empty() || (size > 0 && data[size - 1] == '\n');
  const std::string_view base_text = in.rest();

  std::optional<url::Url> u;
  if (with_base) {
    if (const auto b = url::parse(base_text)) {
      check_parsed(*b);
      u = url::parse(input, &*b);
    }
  } else {
    u = url::parse(input);
    check_rules(input);
  }
  if (u) check_parsed(*u);
  check_encodings(input);
  return 0;
}
