#include "navigation/deep_link.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "test_hosts.hpp"

namespace tn = tamo_navigation;
using Kind = tn::DeepLink::Kind;

namespace {

const std::string kCode43 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";  // 43 characters
const std::string kToken = "0123456789abcdef0123456789abcdef";

std::optional<tn::DeepLink> link(Kind k, std::string text) { return tn::DeepLink{k, std::move(text)}; }

TEST(DeepLink, Table) {
  ASSERT_EQ(kCode43.size(), 43u);
  const std::vector<std::pair<std::string, std::optional<tn::DeepLink>>> cases = {
      // open
      {"revuriz://open?path=/notizen", link(Kind::Open, "/notizen")},
      {"revuriz://open/?path=%2Fmeetings%3Fid%3D3", link(Kind::Open, "/meetings?id=3")},
      {"revuriz://open?path=/notizen&x=1", link(Kind::Open, "/notizen")},
      {"revuriz://open?x=1&&path=/notizen", link(Kind::Open, "/notizen")},
      {"revuriz://open?path=/a+b", link(Kind::Open, "/a b")},
      {"REVURIZ://open?path=/notizen", link(Kind::Open, "/notizen")},
      {"revuriz://open?path=/a&path=/b", std::nullopt},
      {"revuriz://open?path=/a&path=/a", std::nullopt},
      {"revuriz://open", std::nullopt},
      {"revuriz://open?", std::nullopt},
      {"revuriz://open?path=/api/x", std::nullopt},
      {"revuriz://open?path=notizen", std::nullopt},
      {"revuriz://open?path=//evil.example/x", std::nullopt},
      {"revuriz://open?path=%2F%2Fevil.example", std::nullopt},
      {"revuriz://open?path=https://evil.example/", std::nullopt},
      {"revuriz://open?path=/a%ZZ", std::nullopt},
      {"revuriz://open?path=/a%250A", std::nullopt},  // decodes once to "/a%0A", a newline
      {"revuriz://open?path=/x%0A", std::nullopt},
      {"revuriz://open/x?path=/notizen", std::nullopt},
      {"revuriz://open?path=/notizen#top", std::nullopt},
      {"revuriz://open?path=/notizen#", std::nullopt},
      {"revuriz://user@open?path=/notizen", std::nullopt},
      {"revuriz://:pw@open?path=/notizen", std::nullopt},
      {"revuriz://open:1?path=/notizen", std::nullopt},
      {"revuriz://OPEN?path=/notizen", std::nullopt},
      {"revuriz:open?path=/notizen", std::nullopt},
      {"revuriz:///open?path=/notizen", std::nullopt},
      {"revuriz://open?path=/noti\tzen", std::nullopt},
      {"revuriz://open\n?path=/notizen", std::nullopt},
      {"otherapp://open?path=/notizen", std::nullopt},
      {"https://open?path=/notizen", std::nullopt},
      {"", std::nullopt},
      // auth-callback
      {"revuriz://auth-callback?code=" + kCode43, link(Kind::AuthCode, kCode43)},
      {"revuriz://auth-callback/?code=" + kCode43, link(Kind::AuthCode, kCode43)},
      {"revuriz://auth-callback?&code=" + kCode43 + "&", link(Kind::AuthCode, kCode43)},
      {"revuriz://auth-callback?code=" + kCode43.substr(1), std::nullopt},
      {"revuriz://auth-callback?code=" + kCode43 + "x", std::nullopt},
      {"revuriz://auth-callback?code=" + kCode43 + "&state=x", std::nullopt},
      {"revuriz://auth-callback?Code=" + kCode43, std::nullopt},
      {"revuriz://auth-callback?code=" + kCode43.substr(1) + ".", std::nullopt},
      {"revuriz://auth-callback?error=access_denied", link(Kind::AuthError, "access_denied")},
      {"revuriz://auth-callback?error=" + std::string(40, 'a'), link(Kind::AuthError, std::string(40, 'a'))},
      {"revuriz://auth-callback?error=" + std::string(41, 'a'), std::nullopt},
      {"revuriz://auth-callback?error=Access_denied", std::nullopt},
      {"revuriz://auth-callback?error=err1", std::nullopt},
      {"revuriz://auth-callback?error=access-denied", std::nullopt},
      {"revuriz://auth-callback?error=", std::nullopt},
      {"revuriz://auth-callback?error=x&code=" + kCode43, std::nullopt},
      {"revuriz://auth-callback", std::nullopt},
      // aufnahme-beenden
      {"revuriz://aufnahme-beenden?t=" + kToken, link(Kind::StopRecording, kToken)},
      {"revuriz://aufnahme-beenden?t=0123456789ABCDEF0123456789abcdef", std::nullopt},
      {"revuriz://aufnahme-beenden?t=" + kToken.substr(1), std::nullopt},
      {"revuriz://aufnahme-beenden?t=" + kToken + "0", std::nullopt},
      {"revuriz://aufnahme-beenden?token=" + kToken, std::nullopt},
      {"revuriz://aufnahme-beenden?t=" + kToken + "&x=1", std::nullopt},
      // other hosts
      {"revuriz://update", std::nullopt},
      {"revuriz://?path=/notizen", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::parse_deep_link(in), out) << in;
  EXPECT_EQ(static_cast<int>(Kind::Open), 0);
  EXPECT_EQ(static_cast<int>(Kind::AuthCode), 1);
  EXPECT_EQ(static_cast<int>(Kind::AuthError), 2);
  EXPECT_EQ(static_cast<int>(Kind::StopRecording), 3);
}

TEST(TextTests, Base64url43AndActivityToken) {
  EXPECT_TRUE(tn::is_base64url_43(kCode43));
  EXPECT_FALSE(tn::is_base64url_43(kCode43.substr(1)));
  EXPECT_FALSE(tn::is_base64url_43(kCode43 + "A"));
  EXPECT_FALSE(tn::is_base64url_43(kCode43.substr(1) + "="));
  EXPECT_FALSE(tn::is_base64url_43(kCode43.substr(1) + "+"));
  EXPECT_FALSE(tn::is_base64url_43(kCode43.substr(1) + "/"));

  EXPECT_TRUE(tn::is_activity_token(kToken));
  EXPECT_FALSE(tn::is_activity_token("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(tn::is_activity_token(kToken.substr(1)));
  EXPECT_FALSE(tn::is_activity_token(kToken.substr(1) + "g"));
  EXPECT_FALSE(tn::is_activity_token(""));
}

TEST(PlausibleEmail, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a@b.example", true},
      {"a+b@x.example", true},
      {"\xC3\xA4@x.example", true},
      {"ab", false},
      {"a@@b", false},
      {"a@b@c", false},
      {"@b.example", false},
      {"a@", false},
      {"a b@x.example", false},
      {"a\t@x.example", false},
      {"a\x7F@x.example", false},
      {"a\xC2\x85@x.example", false},   // NEL
      {"a\xC2\xA0@x.example", false},   // no-break space
      {"a\xE3\x80\x80@x.example", false},  // ideographic space
      {"a\xE2\x80\xA8@x.example", false},  // line separator
      {"a\xE2\x80\x8A@x.example", false},  // hair space
      {"\xFF@x.example", false},  // not UTF-8
      {"", false},
      {std::string(252, 'a') + "@b", true},   // 254 characters
      {std::string(253, 'a') + "@b", false},  // 255 characters
      {std::string(126, '\xC3') + "@b", false},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tn::is_plausible_email(in), out) << in;
  // Counted in characters: 127 two-byte characters, an "@" and one more: 129 characters.
  std::string wide;
  for (int i = 0; i < 127; ++i) wide += "\xC3\xA4";
  EXPECT_TRUE(tn::is_plausible_email(wide + "@b"));
}

TEST(Pkce, KnownValues) {
  std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(tn::pkce_verifier_from_bytes(zeros), std::string(43, 'A'));

  // The example of RFC 7636, appendix B.
  const std::array<std::uint8_t, 32> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                               125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                               191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const std::string verifier = tn::pkce_verifier_from_bytes(octets);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(tn::pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, RandomVerifiersAreUrlSafe) {
  for (int i = 0; i < 50; ++i) {
    const std::string bytes = base::random_bytes(32);
    std::array<std::uint8_t, 32> raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    const std::string v = tn::pkce_verifier_from_bytes(raw);
    EXPECT_TRUE(tn::is_base64url_43(v)) << v;
    const auto c = tn::pkce_challenge(v);
    ASSERT_TRUE(c);
    EXPECT_TRUE(tn::is_base64url_43(*c)) << *c;
  }
}

TEST(Pkce, ChallengeRefusesBadVerifiers) {
  const std::string v = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_FALSE(tn::pkce_challenge(v + "A"));
  EXPECT_FALSE(tn::pkce_challenge(v.substr(1)));
  EXPECT_FALSE(tn::pkce_challenge(v.substr(1) + "."));
  EXPECT_FALSE(tn::pkce_challenge(v.substr(1) + "~"));
  EXPECT_FALSE(tn::pkce_challenge(""));
}

TEST(AuthStartUrl, Table) {
  const std::string ch = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const std::string base = "https://app.tamo.example/auth/microsoft?state=app%3Ad%3A" + ch;
  struct Case {
    std::string kind;
    std::string challenge;
    std::optional<std::string> hint;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"d", ch, std::nullopt, base},
      {"i", ch, std::nullopt, "https://app.tamo.example/auth/microsoft?state=app%3Ai%3A" + ch},
      {"d", ch, "a+b@x.example", base + "&login_hint=a%2Bb%40x.example"},
      {"d", ch, "anna.m_x-y*z@x.example", base + "&login_hint=anna.m_x-y*z%40x.example"},
      {"d", ch, "\xC3\xA4@x.example", base + "&login_hint=%C3%A4%40x.example"},
      {"d", ch, "a&b=c@x.example", base + "&login_hint=a%26b%3Dc%40x.example"},
      {"d", ch, "ab.example", base},
      {"d", ch, "@x.example", base},
      {"d", ch, "a@", base},
      {"d", ch, "a b@x.example", base},
      {"d", ch, "", base},
      {"x", ch, std::nullopt, std::nullopt},
      {"dd", ch, std::nullopt, std::nullopt},
      {"D", ch, std::nullopt, std::nullopt},
      {"", ch, std::nullopt, std::nullopt},
      {"d", ch.substr(1), std::nullopt, std::nullopt},
      {"d", ch.substr(1) + "%", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> hint;
    if (c.hint) hint = *c.hint;
    EXPECT_EQ(tn::auth_start_url(c.kind, c.challenge, hint), c.expected)
        << c.kind << " " << c.challenge << " " << c.hint.value_or("(none)");
  }
}

}  // namespace
