#include <gtest/gtest.h>

#include "base/text.hpp"

TEST(Text, ControlCharacters) {
  struct Case {
    std::string s;
    bool control;
  } cases[] = {
      {"plain text", false},      {"tab\there", true},        {std::string("nul\0", 4), true},
      {"del\x7f", true},          {"\xc2\x80", true},         {"\xc2\x9f", true},
      {"\xc2\xa0 nbsp", false},   {"\xc3\xa4", false},        {"\x1f", true},
      {" ", false},               {"\xc2", false},
  };
  for (auto& c : cases) EXPECT_EQ(base::has_control_char(c.s), c.control) << c.s;
}

TEST(Text, Utf8) {
  EXPECT_TRUE(base::utf8_valid("a\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(base::utf8_valid("\xc3\x28"));
  EXPECT_FALSE(base::utf8_valid("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(base::utf8_valid("\xc0\xaf"));      // overlong
  EXPECT_EQ(base::utf8_length("a\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
}

TEST(Text, HexAndBase64url) {
  EXPECT_EQ(base::hex_lower(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(base::from_hex("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(base::from_hex("0g"));
  EXPECT_FALSE(base::from_hex("abc"));
  // RFC 4648 vectors, URL alphabet without padding.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
               {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (auto& c : cases) {
    EXPECT_EQ(base::base64url_encode(c.in), c.out);
    EXPECT_EQ(base::base64url_decode(c.out), std::string(c.in));
  }
  EXPECT_EQ(base::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base::base64_decode("Zm9vYg=="), std::string("foob"));
  EXPECT_FALSE(base::base64url_decode("Zm9vYg=="));
  EXPECT_FALSE(base::base64url_decode("Z"));
}

TEST(Text, RoundingHalvesAwayFromZero) {
  struct Case {
    double in, one, two;
  } cases[] = {{0.05, 0.1, 0.05}, {-0.05, -0.1, -0.05}, {0.125, 0.1, 0.13}, {-0.125, -0.1, -0.13},
               {2.25, 2.3, 2.25}, {0.0, 0.0, 0.0},      {12.349, 12.3, 12.35}};
  for (auto& c : cases) {
    EXPECT_DOUBLE_EQ(base::round1(c.in), c.one) << c.in;
    EXPECT_DOUBLE_EQ(base::round2(c.in), c.two) << c.in;
  }
}
