// Deep links and the sign-in start address ("link" or "link\nlogin hint"): an accepted
// link passes its kind's check and its canonical form reads back as the same link; a
// login hint reaches the start address exactly when it is plausible, and reads back.
#include <array>
#include <string>

#include "fuzz.hpp"
#include "navigation/deep_link.hpp"
#include "navigation/rules.hpp"
#include "url/url.hpp"

namespace nav = tamo_navigation;

namespace {

// Holds for 1 to 40 characters, each a to z or an underscore: "access_denied" passes, while an
// empty text, "Denied" and "error1" do not.
bool is_error_word(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// Rebuilds a link from its kind and text alone, with one query parameter. The value goes through
// the form serializer, so a "&" or "=" inside a path stays part of that value instead of starting
// another parameter.
std::string canonical(const nav::DeepLink& d) {
  const auto q = [](std::string_view k, const std::string& v) {
    return url::form_urlencoded_serialize({{std::string(k), v}});
  };
  switch (d.kind) {
    case nav::DeepLink::Kind::Open:
      return "revuriz://open?" + q("path", d.text);
    case nav::DeepLink::Kind::AuthCode:
      return "revuriz://auth-callback?" + q("code", d.text);
    case nav::DeepLink::Kind::AuthError:
      return "revuriz://auth-callback?" + q("error", d.text);
    case nav::DeepLink::Kind::StopRecording:
      return "revuriz://aufnahme-beenden?" + q("t", d.text);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // Only the first newline splits the input: without one the hint is empty, and later newlines
  // stay in the hint.
  const std::string_view link = in.line();
  const std::string_view hint = in.rest();

  if (const auto d = nav::parse_deep_link(link)) {
    switch (d->kind) {
      case nav::DeepLink::Kind::Open:
        FUZZ_CHECK(nav::is_app_path(d->text));
        break;
      case nav::DeepLink::Kind::AuthCode:
        FUZZ_CHECK(nav::is_base64url_43(d->text));
        break;
      case nav::DeepLink::Kind::AuthError:
        FUZZ_CHECK(is_error_word(d->text));
        break;
      case nav::DeepLink::Kind::StopRecording:
        FUZZ_CHECK(nav::is_activity_token(d->text));
        break;
    }
    // Both sides are optionals, so a canonical form that fails to parse breaks this check just as
    // a different link does.
    FUZZ_CHECK(nav::parse_deep_link(canonical(*d)) == d);
  }

  // The challenge is fixed, so only the hint varies below, and an address must come back whatever
  // the hint holds.
  const std::string challenge(43, 'A');
  const auto start = nav::auth_start_url("d", challenge, hint);
  FUZZ_CHECK(start.has_value());
  const auto u = url::parse(*start);
  FUZZ_CHECK(u.has_value() && u->query.has_value());
  const auto pairs = url::form_urlencoded_parse(*u->query);
  FUZZ_CHECK(!pairs.empty() && pairs[0].first == "state" && pairs[0].second == "app:d:" + challenge);
  if (nav::is_plausible_email(hint)) {
    FUZZ_CHECK(pairs.size() == 2 && pairs[1].first == "login_hint" && pairs[1].second == hint);
  } else {
    // A hint that is not plausible is left out, with "state" still there as the only pair.
    FUZZ_CHECK(pairs.size() == 1);
  }
  return 0;
}
