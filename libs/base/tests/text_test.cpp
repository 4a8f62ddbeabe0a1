/*
 * Table-driven checks of the text helpers, with most cases placed at the edges of ranges. The
 * UTF-8 tests feed similar broken sequences to next_scalar and lossy_utf8, whose results differ on
 * purpose: one replacement per byte in the first, one per broken sequence in the second. A change
 * to either decoder should keep both tables true. The hex and base64 tests cover both directions
 * and the refused forms.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"

// C2 80 and C2 9F are the ends of the two-byte control range, C2 A0 lies just past it, and a lone
// C2 at the end has no second byte to judge. The explicit length 4 keeps the zero byte in the
// string.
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
  // C3 announces two bytes, but 28 is not a continuation byte.
  EXPECT_FALSE(base::utf8_valid("\xc3\x28"));
  EXPECT_FALSE(base::utf8_valid("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(base::utf8_valid("\xc0\xaf"));      // overlong
  // One character each of one, two, three and four bytes: ten bytes, length 4.
  EXPECT_EQ(base::utf8_length("a\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
}

TEST(Text, NextScalarReadsOneByteOfEachInvalidSequence) {
  struct Case {
    std::string in;
    std::vector<char32_t> scalars;
  } cases[] = {
      {"", {}},
      {"a", {U'a'}},
      {"\xc3\xa4", {0xE4}},
      {"\xe2\x82\xac", {0x20AC}},
      {"\xf0\x9f\x98\x80", {0x1F600}},
      {"\xef\xbf\xbd", {0xFFFD}},
      {"\xff" "a", {0xFFFD, U'a'}},
      {"\xc0\xaf", {0xFFFD, 0xFFFD}},                    // overlong
      {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},        // surrogate
      {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\xe2\x82" "a", {0xFFFD, 0xFFFD, U'a'}},          // cut short in the middle
      {"\xe2\x82", {0xFFFD, 0xFFFD}},                    // cut short at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<char32_t> got;
    // The loop has no step of its own because next_scalar moves i.
    for (std::size_t i = 0; i < c.in.size();) got.push_back(base::next_scalar(c.in, i));
    EXPECT_EQ(got, c.scalars);
  }
}

// Mostly the last value of one encoded length and the first of the next, such as 0x7FF (two bytes)
// and 0x800 (three).
TEST(Text, AppendUtf8) {
  struct Case {
    char32_t c;
    std::string out;
  } cases[] = {
      {0x00, std::string(1, '\0')}, {U'a', "a"},           {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},           {0x7FF, "\xdf\xbf"},   {0x800, "\xe0\xa0\x80"},
      {0xFFFD, "\xef\xbf\xbd"},     {0xFFFF, "\xef\xbf\xbf"}, {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    // Text already present shows that the function appends instead of overwriting.
    std::string out = "x";
    base::append_utf8(out, c.c);
    EXPECT_EQ(out, "x" + c.out) << static_cast<uint32_t>(c.c);
  }
}

// E2 82 before "a" gives one replacement here, but two in the next_scalar test. With a limit, a
// replacement counts as one character: E2 82 "ab" cut at 2 leaves the replacement and "a".
TEST(Text, LossyUtf8ReplacesEachMaximalSubpart) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::size_t max_chars;
    std::string out;
  } cases[] = {
      {"", std::string_view::npos, ""},
      {"plain", std::string_view::npos, "plain"},
      {"a\xc3\xa4\xf0\x9f\x98\x80", std::string_view::npos, "a\xc3\xa4\xf0\x9f\x98\x80"},
      {"a\xff" "b", std::string_view::npos, "a" + R + "b"},
      {"\xe2\x82", std::string_view::npos, R},
      {"\xe2\x82" "a", std::string_view::npos, R + "a"},
      {"\xc0\xaf", std::string_view::npos, R + R},
      {"\xed\xa0\x80", std::string_view::npos, R + R + R},
      {"\xf4\x90\x80\x80", std::string_view::npos, R + R + R + R},
      {"\xf0\x9f\x98" "a", std::string_view::npos, R + "a"},
      {"\x80\x80", std::string_view::npos, R + R},
      {"abcdef", 3, "abc"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
      {"\xff\xff\xff", 2, R + R},
      {"\xe2\x82" "ab", 2, R + "a"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::lossy_utf8(c.in, c.max_chars), c.out);
  }
}

// The refused characters include the direct neighbours of the three accepted ranges, such as "/"
// and ":" around the digits; 0xFF is a negative value where char is signed.
TEST(Text, HexValue) {
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
               {' ', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& c : cases) EXPECT_EQ(base::hex_value(c.c), c.value) << c.c;
}

TEST(Text, HexAndBase64url) {
  // The length is given because the leading zero byte would otherwise end the string at once.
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
  // The bytes FB FF split into 62, 63 and 60. The first two are where the alphabets differ: "+/"
  // here, "-_" in the URL form above.
  EXPECT_EQ(base::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base::base64_decode("Zm9vYg=="), std::string("foob"));
  // "=" is not in the URL alphabet, so padded text is refused there.
  EXPECT_FALSE(base::base64url_decode("Zm9vYg=="));
  EXPECT_FALSE(base::base64url_decode("Z"));
}

// 0.125 and 2.25 are exact in binary, so their scaled values 12.5 and 22.5 are true halves and go
// to 13 and 23; the negative cases mirror this.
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
