/*
 * Sorts links on the custom scheme into a typed DeepLink and builds the values that start the
 * browser sign-in. A link is parsed, refused if it carries user info, a port, a fragment or a path
 * beyond "/", and then its host decides which query is accepted. For the sign-in, the verifier is
 * hashed into a challenge, and the challenge goes into the start address. No state is kept between
 * calls, so the caller must hold on to the verifier.
 */
#include "navigation/deep_link.hpp"

#include <sodium.h>

#include <utility>
#include <vector>

#include "base/text.hpp"
#include "navigation/rules.hpp"
#include "text_util.hpp"
#include "url/url.hpp"

namespace tamo_navigation {

namespace {

constexpr std::size_t kMaxEmailChars = 254;
constexpr std::size_t kMaxErrorWord = 40;

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_error_word(std::string_view s) {
  if (s.empty() || s.size() > kMaxErrorWord) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The one pair of the query, or nothing when there are none or several.
const std::pair<std::string, std::string>* single_pair(const Pairs& pairs) {
  // The pointer refers into the caller's vector and is valid only while that vector lives
  // unchanged.
  return pairs.size() == 1 ? &pairs.front() : nullptr;
}

}  // namespace

bool is_base64url_43(std::string_view s) {
  if (s.size() != 43) return false;
  for (char c : s)
    if (!is_base64url_char(c)) return false;
  return true;
}

bool is_activity_token(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The limit counts Unicode characters rather than bytes, so an address with umlauts is not cut
// short by its longer encoding.
bool is_plausible_email(std::string_view s) {
  // The hint goes into an address: text that is not UTF-8 is no address either.
  if (!base::utf8_valid(s)) return false;
  std::size_t ats = 0;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = base::next_scalar(s, i);
    ++chars;
    if (c == '@') ++ats;
    if (c <= 0x20 || base::is_control_scalar(c) || detail::is_white_space(c)) return false;
  }
  // Empty text has no "@" and leaves here, so front() and back() are reached only with text
  // present.
  if (ats != 1 || chars > kMaxEmailChars) return false;
  return s.front() != '@' && s.back() != '@';
}

std::optional<DeepLink> parse_deep_link(std::string_view link) {
  // Tested on the raw text, because a URL parser drops tabs and line breaks and would then accept
  // a link that differs from the text received.
  if (base::has_control_char(link)) return std::nullopt;
  const auto u = url::parse(link);
  if (!u || u->scheme != DEEP_LINK_SCHEME) return std::nullopt;
  if (!u->username.empty() || !u->password.empty() || u->port) return std::nullopt;
  if (u->opaque_path) return std::nullopt;
  const std::string path = u->pathname();
  if (!path.empty() && path != "/") return std::nullopt;
  if (u->fragment || !u->host) return std::nullopt;

  const Pairs pairs = u->query ? url::form_urlencoded_parse(*u->query) : Pairs{};
  const std::string& host = *u->host;

  if (host == "open") {
    const std::string* value = nullptr;
    // Other keys are skipped, but a second "path" refuses the link: "path=/a&x=1" gives "/a",
    // "path=/a&path=/b" gives nothing. The values are already form-decoded, so is_app_path judges
    // exactly the text that is handed on.
    for (const auto& [k, v] : pairs) {
      if (k != "path") continue;
      if (value) return std::nullopt;  // the key twice
      value = &v;
    }
    if (value && is_app_path(*value)) return DeepLink{DeepLink::Kind::Open, *value};
    return std::nullopt;
  }
  if (host == "auth-callback") {
    const auto* p = single_pair(pairs);
    if (!p) return std::nullopt;
    if (p->first == "code" && is_base64url_43(p->second))
      return DeepLink{DeepLink::Kind::AuthCode, p->second};
    if (p->first == "error" && is_error_word(p->second))
      return DeepLink{DeepLink::Kind::AuthError, p->second};
    return std::nullopt;
  }
  if (host == "aufnahme-beenden") {
    const auto* p = single_pair(pairs);
    if (p && p->first == "t" && is_activity_token(p->second))
      return DeepLink{DeepLink::Kind::StopRecording, p->second};
    return std::nullopt;
  }
  return std::nullopt;
}

std::string pkce_verifier_from_bytes(std::span<const std::uint8_t, 32> bytes) {
  // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one for the
  // last 4 bits, which is the 43 that pkce_challenge demands.
  return base::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> pkce_challenge(std::string_view verifier) {
  if (!is_base64url_43(verifier)) return std::nullopt;
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash covers the verifier's 43 ASCII characters, not the 32 bytes they encode, as S256
  // requires.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<std::string> auth_start_url(std::string_view kind, std::string_view challenge,
                                          std::optional<std::string_view> login_hint) {
  if ((kind != "d" && kind != "i") || !is_base64url_43(challenge)) return std::nullopt;
  const auto base = url::parse("https://" + detail::app_host() + "/");
  if (!base || !base->host) return std::nullopt;

  Pairs pairs;
  // Neither the kind nor the base64url alphabet contains ":", so the state splits into exactly
  // three parts, as in "app:d:<challenge>".
  pairs.emplace_back("state", "app:" + std::string(kind) + ":" + std::string(challenge));
  if (login_hint && is_plausible_email(*login_hint))
    pairs.emplace_back("login_hint", std::string(*login_hint));
  return "https://" + base->host_and_port() + "/auth/microsoft?" +
         url::form_urlencoded_serialize(pairs);
}

}  // namespace tamo_navigation
