/*
 * Converts milliseconds since 1970 to UTC date text and back. Both directions count years from 1
 * March, which puts the leap day at the end of the year and lets one formula give the month
 * starts. parse_iso reads fields by fixed position, then the optional seconds and fraction, then a
 * required zone, and checks ranges before it calculates. It reads back what iso writes up to the
 * year 9999; a longer year moves the first dash and is refused.
 */
#include "app/meeting/zeit.hpp"

#include <cstdio>

namespace tamo_app_lib::zeit {

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The unsigned decimal number of exactly `width` digits at `pos`.
std::optional<std::int64_t> fixed(std::string_view s, std::size_t pos, std::size_t width) {
  if (pos + width > s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string iso(std::uint64_t ms) {
  const std::uint64_t days = ms / kDayMs;
  const std::uint64_t sod = (ms / 1000) % 86'400;
  const std::uint64_t milli = ms % 1000;
  // Civil date from the day count (days since 1970-01-01), all unsigned: no date here
  // lies before the epoch.
  const std::uint64_t z = days + 719'468;
  // An era is 400 years or 146,097 days, after which the calendar repeats; doe is the day within
  // it.
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - 146'097 * era;
  // Taking out the leap days first makes the division by 365 give the year of the era, 0 to 399.
  // For ms 0, z is 719,468, era 4, doe 135,080 and yoe (135,080 - 92 + 3) / 365 = 369.
  const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. For ms 0, doy is 306, so mp is 10, day 1 and month 1;
  // January and February belong to the next civil year, hence 1600 + 369 + 1 = 1970.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02llu.%03lluZ",
                static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                static_cast<unsigned long long>(day), static_cast<unsigned long long>(sod / 3600),
                static_cast<unsigned long long>((sod % 3600) / 60), static_cast<unsigned long long>(sod % 60),
                static_cast<unsigned long long>(milli));
  return buf;
}

std::optional<std::uint64_t> parse_iso(std::string_view s) {
  // The length test comes first because the others index up to s[13].
  if (s.size() < 16 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':') {
    return std::nullopt;
  }
  const auto year = fixed(s, 0, 4);
  const auto month = fixed(s, 5, 2);
  const auto day = fixed(s, 8, 2);
  const auto hour = fixed(s, 11, 2);
  const auto minute = fixed(s, 14, 2);
  if (!year || !month || !day || !hour || !minute) return std::nullopt;

  std::int64_t second = 0;
  std::size_t pos = 16;
  bool has_seconds = false;
  if (s.size() > 16 && s[16] == ':') {
    const auto sec = fixed(s, 17, 2);
    if (!sec) return std::nullopt;
    second = *sec;
    pos = 19;
    has_seconds = true;
  }
  std::int64_t milli = 0;
  if (has_seconds && s.size() >= 20 && s[19] == '.') {
    std::size_t i = 20;
    int digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Digits after the third are cut off without rounding: ".9876" gives 987.
      if (digits < 3) milli = milli * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Short fractions are scaled up: ".5" gives 5, then 500.
    for (int d = digits; d < 3; ++d) milli *= 10;
    pos = i;
  }

  // A time without a zone leaves this empty and is refused, as is a fraction that follows the
  // minutes directly.
  const std::string_view zone = s.substr(pos);
  std::int64_t offset_min = 0;
  if (zone == "Z" || zone == "z") {
    offset_min = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto zh = fixed(zone, 1, 2);
    const auto zm = fixed(zone, 4, 2);
    if (!zh || !zm) return std::nullopt;
    offset_min = (*zh * 60 + *zm) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }

  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::int64_t y = *month <= 2 ? *year - 1 : *year;
  // Division truncates toward zero, so y = -1 (January or February of year 0) needs the shift to
  // land in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - 400 * era;
  const std::int64_t mp = *month >= 3 ? *month - 3 : *month + 9;
  const std::int64_t days = 146'097 * era + 365 * yoe + yoe / 4 - yoe / 100 + (153 * mp + 2) / 5 + (*day - 1) - 719'468;
  // The offset is subtracted to reach UTC: "1970-01-01T01:00+01:00" has days 0 and 3,600 - 3,600
  // seconds, so it gives 0. With hour 00 it would be negative and refused below.
  const std::int64_t ms = (days * 86'400 + *hour * 3'600 + *minute * 60 + second - offset_min * 60) * 1'000 + milli;
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace tamo_app_lib::zeit
