/*
 * Checks the rules for text that comes in from outside: meeting ids, input device ids and tokens.
 * The tables hand accepted and refused spellings to the check functions. input_id answers in two
 * layers, the outer for valid or invalid and the inner for whether a value was given, while
 * token_expiry_ms gives either the expiry or nothing. A token is tied to a meeting, so its tests
 * build on the same ids as the ones for is_guid and meeting_id.
 */
#include "recorder_core/check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace check = recorder_core::check;
using base::json;

namespace {

// The two constants differ only in case; the tests for lower-casing and for matching without
// regard to case depend on that.
constexpr const char* kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kGuidUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Joins the parts without checking them, so the tables can also build malformed tokens.
std::string token_for(const std::string& id, const std::string& expiry, const std::string& sig) {
  return id + "." + expiry + "." + sig;
}

// True only for a valid answer that holds no value. A refused input has no outer value and gives
// false, so the two can't be mixed up.
template <typename R>
bool no_input(const R& r) {
  return r.has_value() && !r->has_value();
}

}  // namespace

TEST(CheckGuid, ShapeTable) {
  struct Case {
    // A std::string keeps its length, which the row with an embedded NUL needs: a plain C string
    // would end at the NUL and merely repeat the 35-character case.
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {kGuid, true},
      {kGuidUpper, true},
      {"0F8fad5B-d9CB-469f-A165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {std::string("{") + kGuid + "}", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},  // hyphen at 9, not 8
      {"0f8fad5g-d9cb-469f-a165-70867728950e", false},  // letter g
      {std::string(" ") + kGuid, false},
      {std::string(kGuid) + " ", false},
      {std::string(kGuid).substr(0, 35), false},
      {std::string(kGuid) + "0", false},
      {"", false},
      {"0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9", false},  // 36 bytes, one non-ASCII letter
      {"0f8fad5b_d9cb_469f_a165_70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950-", false},
      {std::string("0f8fad5b-d9cb-469f-a165-70867728950\0", 36), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check::is_guid(c.text), c.ok) << c.text;
    // meeting_id has to accept exactly the texts that is_guid accepts.
    EXPECT_EQ(check::meeting_id(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(CheckGuid, MeetingIdLowerCasesAndIsGuidKeepsCase) {
  EXPECT_TRUE(check::is_guid(kGuidUpper));
  auto id = check::meeting_id(kGuidUpper);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kGuid);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(check::meeting_id(kGuid), std::optional<std::string>(kGuid));
}

TEST(CheckInputId, Outcomes) {
  // No input.
  EXPECT_TRUE(no_input(check::input_id(nullptr)));
  EXPECT_TRUE(no_input(check::input_id(std::optional<json>{})));
  // JSON null and the empty string count as nothing given, the same as a missing value, and not as
  // an error.
  json null_v = nullptr, empty = "";
  EXPECT_TRUE(no_input(check::input_id(&null_v)));
  EXPECT_TRUE(no_input(check::input_id(&empty)));

  // Kept unchanged: not trimmed, case kept.
  json kept = " BuiltInMic:1 ";
  auto r = check::input_id(&kept);
  // The outer layer must be tested first, since *r may only be read when it holds a value.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, " BuiltInMic:1 ");

  // 256 two-byte characters (512 bytes) pass; 257 characters fail.
  std::string two_byte;
  for (int i = 0; i < 256; ++i) two_byte += "\xc3\xa4";
  json v256 = two_byte;
  auto r256 = check::input_id(&v256);
  ASSERT_TRUE(r256 && *r256);
  EXPECT_EQ(**r256, two_byte);
  json v257 = two_byte + "a";
  EXPECT_FALSE(check::input_id(&v257));
  // 257 ASCII bytes fail although 512 bytes passed above, so the limit counts characters and not
  // bytes.
  json ascii256 = std::string(256, 'x');
  EXPECT_TRUE(check::input_id(&ascii256));
  json ascii257 = std::string(257, 'x');
  EXPECT_FALSE(check::input_id(&ascii257));
}

TEST(CheckInputId, InvalidTable) {
  // Control characters are refused in their UTF-8 form too: C2 85 is U+0085 and C2 9F is U+009F.
  // The explicit length 3 keeps the NUL inside the text. Numbers, booleans, arrays and objects are
  // errors, unlike null.
  const json cases[] = {
      json("mic\tone"), json("mic\x1f"),     json("\x7f"),          json("mic\xc2\x85"),
      json("\xc2\x9f"), json(std::string("a\0b", 3)), json(7),  json(0.5),
      json(true),       json(false),         json::array({"a"}),   json::object({{"id", "a"}}),
  };
  for (const auto& c : cases) EXPECT_FALSE(check::input_id(&c)) << c.dump();
  // U+00A0 is just past the C1 range and passes.
  json nbsp = "mic\xc2\xa0";
  EXPECT_TRUE(check::input_id(&nbsp));
}

TEST(CheckToken, ExpiryTable) {
  const std::string id = kGuid;
  struct Case {
    std::string token;
    // An expiry of 0 is a valid answer and differs from nullopt, so test for a value and not for a
    // number above zero.
    std::optional<uint64_t> expiry;
  };
  // The expiry takes 1 to 16 digits, and leading zeros count towards the 16. The largest,
  // 9999999999999999, still fits into 64 bits. The signature may hold letters, digits, "-" and
  // "_"; "=", "+" and "/" are refused. A fourth part fails even when it is empty.
  const Case cases[] = {
      {token_for(id, "1767225600000", "abc-_XYZ09"), 1767225600000ULL},
      {token_for(kGuidUpper, "1767225600000", "sig"), 1767225600000ULL},
      {token_for(id, "0", "s"), 0},
      {token_for(id, "0000000000000001", "s"), 1},
      {token_for(id, "9999999999999999", "s"), 9999999999999999ULL},
      {token_for(id, "", "s"), std::nullopt},
      {token_for(id, "12345678901234567", "s"), std::nullopt},  // 17 digits
      {token_for(id, "12a4", "s"), std::nullopt},
      {token_for(id, "+1234", "s"), std::nullopt},
      {token_for(id, "-1234", "s"), std::nullopt},
      {token_for(id, " 1234", "s"), std::nullopt},
      {token_for(id, "1234", ""), std::nullopt},
      {token_for(id, "1234", "s") + ".", std::nullopt},
      {token_for(id, "1234", "s") + ".x", std::nullopt},
      {token_for(id, "1234", "abc="), std::nullopt},
      {token_for(id, "1234", "a+b"), std::nullopt},
      {token_for(id, "1234", "a/b"), std::nullopt},
      {id + ".1234", std::nullopt},
      {id, std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      {token_for("1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1234", "s"), std::nullopt},
      {token_for(std::string("{") + id + "}", "1234", "s"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check::token_expiry_ms(c.token, id), c.expiry) << c.token;
}

TEST(CheckToken, MeetingIdArgument) {
  const std::string token = token_for(kGuid, "42", "sig");
  // The token carries the lower-case id and the argument the upper-case one; they still match.
  EXPECT_EQ(check::token_expiry_ms(token, kGuidUpper), 42u);
  EXPECT_EQ(check::token_expiry_ms(token, "1b4e28ba-2fa1-11d2-883f-0016d3cca427"), std::nullopt);
  // The argument must be a well-formed id itself; the trailing space isn't trimmed away.
  EXPECT_EQ(check::token_expiry_ms(token, std::string(kGuid) + " "), std::nullopt);
  EXPECT_EQ(check::token_expiry_ms(token, ""), std::nullopt);
}

TEST(CheckToken, LengthLimitIsInclusive) {
  const std::string head = std::string(kGuid) + ".1767225600000.";
  // The limit covers the whole token: the head has 36 + 1 + 13 + 1 = 51 bytes, so 973 letters fill
  // it up to 1024.
  const std::string at_limit = head + std::string(1024 - head.size(), 'A');
  ASSERT_EQ(at_limit.size(), 1024u);
  EXPECT_EQ(check::token_expiry_ms(at_limit, kGuid), 1767225600000ULL);
  const std::string over = at_limit + "A";
  ASSERT_EQ(over.size(), 1025u);
  EXPECT_EQ(check::token_expiry_ms(over, kGuid), std::nullopt);
}
