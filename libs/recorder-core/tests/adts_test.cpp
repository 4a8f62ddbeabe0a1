/*
 * Builds AAC frames in memory and checks that adts::header and adts::scan agree on the same byte
 * layout. frame puts a header in front of filler bytes, cat joins frames and stray bytes into one
 * stream, and the scan result is compared with the sizes that went in. scan walks from the first
 * byte, frame by frame, and stops at the first thing it can't accept. frames and valid_len
 * describe the prefix before that point, and complete says whether this prefix covers the whole
 * input.
 */
#include "recorder_core/adts.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace adts = recorder_core::adts;

namespace {

using Bytes = std::vector<uint8_t>;

// Pass only values that header accepts: a rate from its table, 1 to 7 channels and 1 to 8184
// payload bytes. The result is payload + 7 bytes long, which the valid_len checks below rely on.
Bytes frame(uint32_t rate, uint8_t channels, std::size_t payload, uint8_t fill = 0x21) {
  auto h = adts::header(rate, channels, payload);
  EXPECT_TRUE(h);
  Bytes out(h->begin(), h->end());
  out.insert(out.end(), payload, fill);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(AdtsHeader, ExamplesByteForByte) {
  struct Case {
    uint32_t rate;
    uint8_t channels;
    std::size_t payload;
    std::array<uint8_t, 7> bytes;
  };
  // The length field counts the header too. In the first row 100 + 7 = 107 = 13 * 8 + 3, so byte 4
  // is 13 (0x0D) and the remaining 3 fills the top three bits of byte 5 (0x60 | 0x1F = 0x7F).
  const Case cases[] = {
      {48000, 1, 100, {0xFF, 0xF1, 0x4C, 0x40, 0x0D, 0x7F, 0xFC}},
      {16000, 2, 371, {0xFF, 0xF1, 0x60, 0x80, 0x2F, 0x5F, 0xFC}},
      // 8191 = 0x1FFF: the whole 13-bit length field set.
      {48000, 2, 8184, {0xFF, 0xF1, 0x4C, 0x83, 0xFF, 0xFF, 0xFC}},
      // Seven channels put their top bit into byte 2.
      {44100, 7, 1, {0xFF, 0xF1, 0x51, 0xC0, 0x01, 0x1F, 0xFC}},
      {96000, 1, 1, {0xFF, 0xF1, 0x40, 0x40, 0x01, 0x1F, 0xFC}},
      {8000, 1, 1, {0xFF, 0xF1, 0x6C, 0x40, 0x01, 0x1F, 0xFC}},
  };
  for (const auto& c : cases) {
    auto h = adts::header(c.rate, c.channels, c.payload);
    ASSERT_TRUE(h) << c.rate;
    EXPECT_EQ(*h, c.bytes) << c.rate << " " << int(c.channels) << " " << c.payload;
  }
}

TEST(AdtsHeader, NoHeaderForUnsupportedValues) {
  // 8185 + 7 = 8192 would need a fourteenth length bit.
  EXPECT_FALSE(adts::header(48000, 1, 8185));
  // Adding 7 to the largest size_t wraps round to 6, which would pass a limit tested on the sum.
  EXPECT_FALSE(adts::header(48000, 1, static_cast<std::size_t>(-1)));
  EXPECT_FALSE(adts::header(44000, 1, 10));
  EXPECT_FALSE(adts::header(7350, 1, 10));  // index 12 has no header here
  EXPECT_FALSE(adts::header(0, 1, 10));
  // The channel field has three bits, so 8 doesn't fit; 0 is refused as well.
  EXPECT_FALSE(adts::header(48000, 0, 10));
  EXPECT_FALSE(adts::header(48000, 8, 10));
  // A frame without payload would be written but never read back by scan.
  EXPECT_FALSE(adts::header(48000, 1, 0));
  ASSERT_TRUE(adts::header(48000, 1, 1));
  EXPECT_EQ(adts::scan(frame(48000, 1, 1)).frames, 1u);
}

TEST(AdtsHeader, EveryTableRateRoundTripsThroughScan) {
  const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                            24000, 22050, 16000, 12000, 11025, 8000};
  // The position in the list is the index stored in the header, so the order of the rates matters
  // as much as their values.
  for (uint8_t index = 0; index < 12; ++index) {
    EXPECT_EQ(adts::frequency_index(rates[index]), index);
    EXPECT_EQ(adts::index_rate(index), rates[index]);
    for (uint8_t ch = 1; ch <= 7; ++ch) {
      auto f = frame(rates[index], ch, 50);
      auto s = adts::scan(f);
      EXPECT_EQ(s.frames, 1u);
      EXPECT_EQ(s.rate, rates[index]);
      EXPECT_EQ(s.channels, ch);
      EXPECT_TRUE(s.complete);
    }
  }
  EXPECT_EQ(adts::index_rate(12), 0u);
}

TEST(AdtsScan, EmptyInput) {
  // No bytes are left over, so empty input counts as complete; rate and channels stay 0 because no
  // header supplied them.
  auto s = adts::scan({});
  EXPECT_EQ(s.frames, 0u);
  EXPECT_EQ(s.valid_len, 0u);
  EXPECT_EQ(s.rate, 0u);
  EXPECT_EQ(s.channels, 0u);
  EXPECT_TRUE(s.complete);
}

TEST(AdtsScan, WholeStream) {
  Bytes in;
  // Payloads run from 300 to 316 bytes, so scan has to take each step from that frame's own length
  // field.
  for (int i = 0; i < 469; ++i) in = cat({in, frame(48000, 2, 300 + i % 17)});
  auto s = adts::scan(in);
  EXPECT_EQ(s.frames, 469u);
  EXPECT_EQ(s.valid_len, in.size());
  EXPECT_EQ(s.rate, 48000u);
  EXPECT_EQ(s.channels, 2u);
  EXPECT_TRUE(s.complete);
}

TEST(AdtsScan, TwoFramesAndThreeStrayBytes) {
  auto a = frame(16000, 1, 40), b = frame(16000, 1, 41);
  auto in = cat({a, b, Bytes{0x01, 0x02, 0x03}});
  // The frames take 47 + 48 = 95 of the 98 bytes; the last three can't start a frame.
  auto s = adts::scan(in);
  EXPECT_EQ(s.frames, 2u);
  EXPECT_EQ(s.valid_len, a.size() + b.size());
  EXPECT_FALSE(s.complete);
  EXPECT_EQ(s.rate, 16000u);
  EXPECT_EQ(s.channels, 1u);
}

TEST(AdtsScan, TruncatedLastFrame) {
  auto a = frame(48000, 1, 200), b = frame(48000, 1, 200);
  auto in = cat({a, b});
  // Both frames are 207 bytes long. The cuts leave 206, 107 and 1 byte of the second one, so it
  // ends inside its payload twice and inside its header once.
  for (std::size_t cut : {std::size_t{1}, std::size_t{100}, b.size() - 1}) {
    Bytes t(in.begin(), in.end() - static_cast<long>(cut));
    auto s = adts::scan(t);
    EXPECT_EQ(s.frames, 1u) << cut;
    EXPECT_EQ(s.valid_len, a.size()) << cut;
    EXPECT_FALSE(s.complete);
  }
  // Fewer than seven bytes of a first header: nothing valid.
  Bytes six(a.begin(), a.begin() + 6);
  auto s = adts::scan(six);
  EXPECT_EQ(s.frames, 0u);
  EXPECT_EQ(s.valid_len, 0u);
  EXPECT_FALSE(s.complete);
}

TEST(AdtsScan, MixedRatesOrChannelsStopAtTheChange) {
  auto a = frame(48000, 1, 60);
  auto s = adts::scan(cat({a, frame(16000, 1, 60)}));
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.valid_len, a.size());
  EXPECT_FALSE(s.complete);
  EXPECT_EQ(s.rate, 48000u);
  // The last frame matches the first two again but isn't counted: scan doesn't skip the stereo
  // frame to go on behind it.
  auto c = adts::scan(cat({a, a, frame(48000, 2, 60), a}));
  EXPECT_EQ(c.frames, 2u);
  EXPECT_EQ(c.channels, 1u);
}

TEST(AdtsScan, HeaderRules) {
  auto good = frame(48000, 1, 20);
  struct Case {
    const char* what;
    std::size_t byte;
    uint8_t value;
    uint32_t frames;
  };
  // The frequency index sits in bits 5 to 2 of byte 2: 0x70 is 01 1100 00, which gives 12, and
  // 0x7C gives 15.
  const Case cases[] = {
      {"no sync byte", 0, 0xFE, 0},
      {"layer not zero", 1, 0xF3, 0},
      {"sync nibble broken", 1, 0xE1, 0},
      {"MPEG-2 id accepted", 1, 0xF9, 1},
      {"frequency index 12", 2, 0x70, 0},
      {"frequency index 15", 2, 0x7C, 0},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that one changed byte alone decides the outcome.
    auto f = good;
    f[c.byte] = c.value;
    EXPECT_EQ(adts::scan(f).frames, c.frames) << c.what;
  }
}

TEST(AdtsScan, FrameLengthMustExceedHeader) {
  // Length 7 with no CRC: no payload, the scan ends there.
  Bytes empty_frame = {0xFF, 0xF1, 0x4C, 0x40, 0x00, 0xFF, 0xFC};
  auto s = adts::scan(cat({frame(48000, 1, 10), empty_frame, frame(48000, 1, 10)}));
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.valid_len, 17u);

  // With a CRC (protection_absent 0) the header is 9 bytes: length 9 fails, 10 passes.
  Bytes crc9 = {0xFF, 0xF0, 0x4C, 0x40, 0x01, 0x3F, 0xFC, 0x00, 0x00};
  EXPECT_EQ(adts::scan(crc9).frames, 0u);
  // Byte 4 gives 1 * 8 and the top three bits of 0x5F give 2, so the length is 10 and leaves one
  // payload byte.
  Bytes crc10 = {0xFF, 0xF0, 0x4C, 0x40, 0x01, 0x5F, 0xFC, 0x00, 0x00, 0x00};
  auto c = adts::scan(crc10);
  EXPECT_EQ(c.frames, 1u);
  EXPECT_TRUE(c.complete);
}

TEST(AdtsScan, GarbageAfterValidPrefixAndBeforeIt) {
  auto a = frame(48000, 2, 30);
  Bytes junk(50, 0xAA);
  auto s = adts::scan(cat({a, junk, a}));
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.valid_len, a.size());
  // scan doesn't search for a later sync byte, so junk in front hides the good frame behind it.
  auto j = adts::scan(cat({junk, a}));
  EXPECT_EQ(j.frames, 0u);
  EXPECT_EQ(j.valid_len, 0u);
  EXPECT_FALSE(j.complete);
}
