// The encoder's access units, framed and written as chunk files, decoded back with
// libavcodec's AAC decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "codec/aac.hpp"
#include "codec/testing/adts_decode.hpp"
#include "recorder_core/adts.hpp"
#include "recorder_core/chunk.hpp"

namespace fs = std::filesystem;
namespace adts = recorder_core::adts;
namespace chunk = recorder_core::chunk;

namespace {

// Decodes a whole ADTS stream frame by frame; the decoder opens and hands out planar float.
codec::testing::Decoded decode(std::span<const uint8_t> bytes) {
  auto d = codec::testing::decode_adts(bytes);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(d.opened);
  EXPECT_EQ(d.not_planar_float, 0);
  return d;
}

double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return s.empty() ? 0.0 : std::sqrt(sum / double(s.size()));
}

// Rising zero crossings per second.
double frequency(std::span<const float> s, int rate) {
  int crossings = 0;
  // One crossing is counted per period, from a negative sample to one at or above zero, so a 1 kHz
  // tone gives about 1000 per second.
  for (std::size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0.0f && s[i] >= 0.0f);
  return crossings * double(rate) / double(s.size());
}

// Gives each test its own temporary directory for chunk files.
class AacChunks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  base::testing::TempDir tmp_{"tamo-aac-test"};
  fs::path dir_ = tmp_.path;
};

struct Quality {
  uint32_t rate;
  uint8_t channels;
  int64_t bit_rate;
  uint32_t frames_per_chunk;
};

}  // namespace

TEST_F(AacChunks, SineAndSilenceDecodeBackFromChunkFiles) {
  // The recording's quality settings: voice and high, mono and stereo.
  const Quality qualities[] = {
      {48000, 1, 96000, 469},
      {48000, 2, 128000, 469},
      {16000, 1, 32000, 156},
      {16000, 2, 48000, 156},
  };
  for (const auto& q : qualities) {
    SCOPED_TRACE(std::to_string(q.rate) + " Hz, " + std::to_string(q.channels) + " ch");
    auto enc = codec::make_aac_encoder({q.rate, q.channels, q.bit_rate});
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ((*enc)->frame_size(), 1024u);
    // A directory for each setting, because the file names, such as s0-0.aac, repeat from one
    // setting to the next.
    const fs::path sub = dir_ / (std::to_string(q.rate) + "-" + std::to_string(q.channels));
    fs::create_directories(sub);
    auto w = chunk::new_writer(sub, q.rate, q.channels, q.frames_per_chunk, 0, 0);

    // 21 s: channel 0 carries a 1 kHz sine for the first 15 s, then silence;
    // channel 1 is silent throughout. Buffers of 10 ms, as a microphone delivers them.
    const std::size_t total = 21 * q.rate, sine_end = 15 * q.rate, buf = q.rate / 100;
    std::vector<float> left(buf), right(buf);
    std::size_t written = 0, packets = 0;
    // A failed ASSERT in here leaves only the lambda, and the test itself goes on.
    auto take = [&](std::expected<std::vector<codec::Packet>, std::string> r) {
      ASSERT_TRUE(r) << r.error();
      for (const auto& p : *r) {
        ++packets;
        auto o = chunk::add_packet(w, p);
        ASSERT_TRUE(o);
        // A true value inside the result means that this packet completed a chunk file.
        if (*o) ++written;
      }
    };
    // The total is a whole number of buffers, 2100 at either rate, so the last one is full too.
    for (std::size_t at = 0; at < total; at += buf) {
      for (std::size_t i = 0; i < buf; ++i) {
        const std::size_t n = at + i;
        // The phase comes from the absolute sample number, which keeps the sine unbroken across
        // buffers.
        left[i] = n < sine_end ? 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(n) / q.rate)) : 0.0f;
        right[i] = 0.0f;
      }
      const float* planes[2] = {left.data(), right.data()};
      // The span is cut to the channel count, so a mono encoder sees the left plane only.
      take((*enc)->encode(std::span(planes, q.channels), buf));
    }
    take((*enc)->flush());
    // The flush must come first, since its packets belong in this last, shorter chunk.
    auto last = chunk::write_chunk(w);
    ASSERT_TRUE(last && *last);
    ++written;

    // Whole frames of 1024 samples, the start delay included.
    const uint32_t priming = (*enc)->priming();
    // Rounds up to whole frames. If the start delay were 1024 samples, 21 s at 48 kHz would be
    // 1009024 samples and so 986 packets.
    EXPECT_EQ(packets, (total + priming + 1023) / 1024);
    // Rounds up again: 986 packets at 469 per chunk make three files, the last holding 48.
    EXPECT_EQ(written, (packets + q.frames_per_chunk - 1) / q.frames_per_chunk);

    std::vector<uint8_t> stream;
    uint64_t frames_seen = 0;
    for (std::size_t i = 0; i < written; ++i) {
      auto bytes = base::read_file(sub / ("s0-" + std::to_string(i) + ".aac"));
      ASSERT_TRUE(bytes) << i;
      std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
      auto s = adts::scan(b);
      EXPECT_TRUE(s.complete);
      EXPECT_EQ(s.rate, q.rate);
      EXPECT_EQ(s.channels, q.channels);
      // Only the last file may hold fewer frames than a full chunk.
      if (i + 1 < written) {
        EXPECT_EQ(s.frames, q.frames_per_chunk);
      }
      frames_seen += s.frames;
      // Every chunk on its own is a playable stream.
      auto one = decode(b);
      EXPECT_EQ(one.errors, 0);
      EXPECT_EQ(one.rate, int(q.rate));
      // The files are joined byte for byte, so the decode further down also checks that the stream
      // carries on across chunk borders.
      stream.insert(stream.end(), b.begin(), b.end());
    }
    EXPECT_EQ(frames_seen, packets);
    // No temporary name may remain once the chunk is written.
    EXPECT_FALSE(fs::exists(sub / "s0-0.aac.tmp"));

    auto d = decode(stream);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.rate, int(q.rate));
    ASSERT_EQ(d.channels, int(q.channels));
    const std::size_t got = d.planes[0].size();
    // Fatal, because the unsigned subtraction in the next check would wrap if the decoder gave too
    // few samples.
    ASSERT_GE(got, total + priming);
    EXPECT_LT(got - priming - total, 1024u);  // within one frame

    // Past the start delay the decoded audio lines up with the input.
    auto section = [&](int c, double from_s, double to_s) {
      return std::span<const float>(d.planes[c]).subspan(
          priming + std::size_t(from_s * q.rate), std::size_t((to_s - from_s) * q.rate));
    };
    // The section stays a second away from both ends of the tone, where the codec's response to
    // the edge would blur the level.
    const double sine_rms = rms(section(0, 1.0, 14.0));
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
    EXPECT_NEAR(sine_rms, 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(frequency(section(0, 1.0, 14.0), int(q.rate)), 1000.0, 5.0);
    EXPECT_LT(rms(section(0, 16.0, 20.5)), 1e-3);  // silence after the tone
    if (q.channels == 2) {
      // The bound is looser than for the silence after the tone, as this section covers the time
      // when the other channel is sounding.
      EXPECT_LT(rms(section(1, 1.0, 20.5)), 0.01);
    }
  }
}

// Encodes the same two seconds cut in different ways and compares the packets byte for byte.
TEST(AacEncoder, BufferSizesDoNotChangeTheStream) {
  const std::size_t total = 48000 * 2;
  std::vector<float> l(total), r(total);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  for (std::size_t i = 0; i < total; ++i) {
    l[i] = noise(rng);
    r[i] = 0.4f * float(std::sin(double(i) * 0.05));
  }
  // Goes through the sizes in turn until the input is used up. At least one size must be above
  // zero, or the loop never ends.
  auto run = [&](std::vector<std::size_t> sizes) {
    auto enc = codec::make_aac_encoder({48000, 2, 128000});
    EXPECT_TRUE(enc);
    std::vector<codec::Packet> all;
    std::size_t at = 0, k = 0;
    while (at < total) {
      std::size_t n = std::min(sizes[k++ % sizes.size()], total - at);
      const float* planes[2] = {l.data() + at, r.data() + at};
      auto got = (*enc)->encode(planes, n);
      EXPECT_TRUE(got);
      all.insert(all.end(), got->begin(), got->end());
      at += n;
    }
    auto rest = (*enc)->flush();
    EXPECT_TRUE(rest);
    all.insert(all.end(), rest->begin(), rest->end());
    return all;
  };
  auto whole = run({total});
  // 441 does not divide 1024, so frames keep straddling the buffers.
  EXPECT_EQ(whole, run({441}));
  // The first two buffers fill one frame exactly; later ones end just beside a frame border or
  // span several frames.
  EXPECT_EQ(whole, run({1, 1023, 1024, 1025, 4000}));
  // Every other buffer is empty and must neither fail nor add anything.
  EXPECT_EQ(whole, run({0, 480}));
}

// 100 samples are less than a frame, so the packet count rests on the rounding up at the flush.
TEST(AacEncoder, ShortInputStillGivesWholeFramesAtTheFlush) {
  auto enc = codec::make_aac_encoder({16000, 1, 32000});
  ASSERT_TRUE(enc);
  std::vector<float> s(100, 0.1f);
  const float* planes[1] = {s.data()};
  auto a = (*enc)->encode(planes, s.size());
  ASSERT_TRUE(a);
  auto b = (*enc)->flush();
  ASSERT_TRUE(b);
  // Only the sum is checked, which leaves open which of the two calls hands out a packet. With a
  // start delay of 1024 it would be 2.
  EXPECT_EQ(a->size() + b->size(), ((*enc)->priming() + 100 + 1023) / 1024);
  // Each packet size must also fit an ADTS header.
  for (const auto& p : *b) EXPECT_TRUE(adts::header(16000, 1, p.size()));
}

// Without input even the start delay yields no packet.
TEST(AacEncoder, FlushWithoutInput) {
  auto enc = codec::make_aac_encoder({48000, 1, 96000});
  ASSERT_TRUE(enc);
  auto out = (*enc)->flush();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

// Covers settings refused at creation, a wrong plane count, and calls after the flush.
TEST(AacEncoder, Refusals) {
  const codec::AacConfig bad[] = {
      {44000, 1, 96000}, {0, 1, 96000}, {48000, 0, 96000}, {48000, 3, 96000},
  };
  for (const auto& c : bad) EXPECT_FALSE(codec::make_aac_encoder(c)) << c.sample_rate << " " << int(c.channels);

  auto enc = codec::make_aac_encoder({48000, 2, 128000});
  ASSERT_TRUE(enc);
  std::vector<float> s(1024);
  const float* one[1] = {s.data()};
  EXPECT_FALSE((*enc)->encode(one, s.size()));  // one plane for a stereo encoder
  const float* two[2] = {s.data(), s.data()};
  // The earlier refusal must not have spoiled the encoder. Both channels may share one buffer, as
  // the planes are only read.
  ASSERT_TRUE((*enc)->encode(two, s.size()));
  ASSERT_TRUE((*enc)->flush());
  EXPECT_FALSE((*enc)->encode(two, s.size()));
  EXPECT_FALSE((*enc)->flush());
}
