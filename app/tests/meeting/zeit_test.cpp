// Time text: the written form, the spellings the reader takes, and what it refuses.
#include <gtest/gtest.h>

#include "app/meeting/zeit.hpp"

namespace zeit = tamo_app_lib::zeit;

TEST(Zeit, WrittenForm) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},  // leap day of a year divisible by 400
      {1'709'644'029'500, "2024-03-05T13:07:09.500Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(zeit::iso(ms), text) << ms;
}

TEST(Zeit, WrittenTextsReadBack) {
  for (std::uint64_t ms : {0ULL, 1ULL, 951'782'400'000ULL, 1'709'644'029'500ULL, 4'102'444'799'999ULL,
                           253'402'300'799'999ULL}) {
    EXPECT_EQ(zeit::parse_iso(zeit::iso(ms)), ms) << ms;
  }
  // From the year 10000 the text has five year digits, which the reader refuses.
  EXPECT_EQ(zeit::parse_iso(zeit::iso(253'402'300'800'000)), std::nullopt);
}

TEST(Zeit, AcceptedSpellings) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"2024-03-05T14:07:09.5+01:00", 1'709'644'029'500},
      {"2024-03-05T13:07:09.500Z", 1'709'644'029'500},
      {"2024-03-05T13:07:09.500z", 1'709'644'029'500},
      {"2024-03-05 13:07Z", 1'709'644'020'000},              // blank separator, no seconds
      {"2024-03-05T13:07:09.123456Z", 1'709'644'029'123},    // further digits dropped
      {"2024-03-05T13:07:09.05Z", 1'709'644'029'050},
      {"2024-03-05T12:07:09-01:00", 1'709'644'029'000},
      {"2024-02-30T00:00Z", 1'709'251'200'000},              // the same as 1 March
      {"2024-03-01T00:00Z", 1'709'251'200'000},
      {"2024-03-05T13:07:60Z", 1'709'644'080'000},           // second 60 counts on
      {"1970-01-01T00:00:00.000Z", 0},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(zeit::parse_iso(text), ms) << text;
}

TEST(Zeit, RefusedTexts) {
  for (const char* text : {
           "2024-03-05T13:07:09",        // no zone
           "2024-03-05T13:07:09+0100",   // zone without colon
           "2024-03-05T13:07:09+01",     // zone of hours only
           "2024-03-05T13:07:09.Z",      // point without digit
           "2024-03-05T13:07.5Z",        // fraction without seconds
           "2024-03-05T13:07:09 Z",      // blank before the zone
           "2024-03-05t13:07:09Z",       // lower-case separator
           "2024-13-05T13:07:09Z",       // month 13
           "2024-03-05T24:00:00Z",       // hour 24
           "2024-03-00T10:00:00Z",       // day 0
           "2024-03-05T13:07:09ZZ",      // something after the zone
           "1969-12-31T23:59:59.999Z",   // before the epoch
           "1970-01-01T00:00:00.000+00:01",
           "2024-3-05T13:07:09Z",
           "",
       }) {
    EXPECT_EQ(zeit::parse_iso(text), std::nullopt) << text;
  }
}
