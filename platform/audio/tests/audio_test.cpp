/*
 * Checks the tick conversion at its edges and the byte order of four-character codes.
 */
#include "audio/audio.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace platform::audio {
namespace {

TEST(HostTime, ConvertsValidNonZeroTicksWithTheTimebase) {
  struct Case {
    AudioTimeStamp t;
    Timebase tb;
    std::optional<uint64_t> want;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // In the last row the product with 125 passes 64 bits, but dividing by 3 brings the result back
  // into range, so it must not saturate.
  const Case cases[] = {
      {{1000, true}, {1, 1}, 1000},
      {{24, true}, {125, 3}, 1000},             // 24 MHz ticks
      {{7, true}, {1, 2}, 3},                   // truncated
      {{0, true}, {1, 1}, std::nullopt},        // zero host time
      {{1000, false}, {1, 1}, std::nullopt},    // not valid
      {{1000, true}, {0, 0}, 1000},             // parts at least 1
      {{max / 2, true}, {125, 3}, max},         // beyond 64 bits: saturates
      {{max / 125 * 3, true}, {125, 3}, max / 125 * 125},  // needs the 128-bit product
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.host_time);
    EXPECT_EQ(host_time_ns(c.t, c.tb), c.want);
  }
}

TEST(FourCc, PacksFourCharactersBigEndian) {
  // The letters b, l, t, n are 62, 6c, 74, 6e in hex, with the first in the highest byte.
  EXPECT_EQ(fourcc("bltn"), 0x626c746eu);
  EXPECT_EQ(transport::usb, 0x75736220u);
  EXPECT_NE(transport::bluetooth, transport::bluetooth_le);
  EXPECT_EQ(data_source::headphones, fourcc("hdpn"));
}

}  // namespace
}  // namespace platform::audio
