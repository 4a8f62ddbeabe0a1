// Links on the application's URL scheme, and the values of the browser sign-in
// (PKCE, RFC 7636 with S256, and the sign-in start address).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamo_navigation {

inline constexpr std::string_view DEEP_LINK_SCHEME = "revuriz";

struct DeepLink {
  enum class Kind : std::uint8_t { Open = 0, AuthCode = 1, AuthError = 2, StopRecording = 3 };
  Kind kind = Kind::Open;
  // Open: the app path; AuthCode: the sign-in code; AuthError: the error word;
  // StopRecording: the activity token.
  std::string text;

  bool operator==(const DeepLink&) const = default;
};

// Classifies a link such as "revuriz://open?path=/notizen"; nothing for any link that
// is not exactly one of the known forms.
std::optional<DeepLink> parse_deep_link(std::string_view link);

// Exactly 43 characters of the base64url alphabet.
bool is_base64url_43(std::string_view s);
// Exactly 32 lower-case hexadecimal characters.
bool is_activity_token(std::string_view s);
// One "@", neither first nor last, at most 254 characters, no control or white space.
bool is_plausible_email(std::string_view s);

// The unpadded base64url form of 32 random bytes: 43 characters.
std::string pkce_verifier_from_bytes(std::span<const std::uint8_t, 32> bytes);
// The S256 challenge of a verifier: base64url of its SHA-256 digest; nothing unless
// the verifier is 43 base64url characters.
std::optional<std::string> pkce_challenge(std::string_view verifier);

// "https://<app host>/auth/microsoft?state=app%3A<kind>%3A<challenge>[&login_hint=...]";
// nothing unless kind is "d" or "i" and the challenge is 43 base64url characters. An
// absent or implausible login hint is left out.
std::optional<std::string> auth_start_url(std::string_view kind, std::string_view challenge,
                                          std::optional<std::string_view> login_hint);

}  // namespace tamo_navigation
