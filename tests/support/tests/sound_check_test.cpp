// The sound check on synthetic tones with planted faults (samples inserted or dropped,
// silent gaps, a level step, a clipped click, a clock a little off), the offset between a
// sound and its delayed copy, and a recording's chunk files decoded back whole.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "codec/aac.hpp"
#include "recorder_core/chunk.hpp"
#include "support/recording_pcm.hpp"
#include "support/sound_check.hpp"

namespace {

constexpr int kRate = 48000;

std::vector<float> sine(double hz, double seconds, double amplitude = 0.5, std::size_t phase_origin = 0) {
  std::vector<float> v(std::size_t(seconds * kRate));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i + phase_origin) / kRate));
  return v;
}

// Faint noise, as a codec leaves behind (-70 dBFS at most), on every case.
void add_noise(std::vector<float>& v) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-3e-4f, 3e-4f);
  for (auto& s : v) s += u(gen);
}

using Fault = std::function<void(std::vector<float>&)>;

// `at` samples in: `n` samples repeated (inserted), or taken out (dropped).
Fault insert(std::size_t at, std::size_t n) {
  return [=](std::vector<float>& v) {
    std::vector<float> again(v.begin() + long(at - n), v.begin() + long(at));
    v.insert(v.begin() + long(at), again.begin(), again.end());
  };
}
Fault drop(std::size_t at, std::size_t n) {
  return [=](std::vector<float>& v) { v.erase(v.begin() + long(at), v.begin() + long(at + n)); };
}
Fault zeros_added(std::size_t at, std::size_t n) {
  return [=](std::vector<float>& v) { v.insert(v.begin() + long(at), n, 0.0f); };
}
Fault zeros_over(std::size_t at, std::size_t n) {
  return [=](std::vector<float>& v) { std::fill(v.begin() + long(at), v.begin() + long(at + n), 0.0f); };
}
Fault scaled_from(std::size_t at, float gain) {
  return [=](std::vector<float>& v) {
    for (std::size_t i = at; i < v.size(); ++i) v[i] *= gain;
  };
}
Fault spike(std::size_t at, float value, std::size_t n) {
  return [=](std::vector<float>& v) {
    for (std::size_t i = at; i < at + n; ++i) v[i] = value;
  };
}

Fault both(Fault a, Fault b) {
  return [=](std::vector<float>& v) {
    a(v);
    b(v);
  };
}

struct Case {
  const char* name;
  double hz;          // played
  double checked_hz;  // looked for
  Fault fault;
  std::size_t discontinuities;
  double samples;  // the first discontinuity's estimate
  std::size_t steps, clicks, silences;
  double longest_silence_ms;
  double peak_dbfs;
};

// Faults land 1 s in, mid-window (5 ms windows of 240 samples) unless the name says.
constexpr std::size_t kAt = 48000 + 100;

TEST(SoundCheck, FindsPlantedFaults) {
  const double tone = 20 * std::log10(0.5);
  const Case cases[] = {
      {"clean 1 kHz", 1000, 1000, nullptr, 0, 0, 0, 0, 0, 0, tone},
      {"clean 440 Hz", 440, 440, nullptr, 0, 0, 0, 0, 0, 0, tone},
      {"a clock 0.5 Hz fast", 1000.5, 1000, nullptr, 0, 0, 0, 0, 0, 0, tone},
      {"1 sample inserted", 1000, 1000, insert(kAt, 1), 1, 1, 0, 0, 0, 0, tone},
      {"3 samples inserted on a window's edge", 1000, 1000, insert(48000, 3), 1, 3, 0, 0, 0, 0, tone},
      {"6 samples inserted", 1000, 1000, insert(kAt, 6), 1, 6, 0, 0, 0, 0, tone},
      {"2 samples dropped", 1000, 1000, drop(kAt, 2), 1, -2, 0, 0, 0, 0, tone},
      {"1 sample dropped at 440 Hz", 440, 440, drop(kAt, 1), 1, -1, 0, 0, 0, 0, tone},
      // 10 ms are ten whole periods of 1 kHz: the phase goes on as before.
      {"10 ms of zeros added", 1000, 1000, zeros_added(kAt, 480), 0, 0, 0, 0, 1, 10, tone},
      // 403 samples are 8 periods and 19 samples.
      {"8.4 ms of zeros added", 1000, 1000, zeros_added(kAt, 403), 1, 19, 0, 0, 1, 403 / 48.0, tone},
      {"15 ms of sound replaced by zeros", 440, 440, zeros_over(kAt, 720), 0, 0, 0, 0, 1, 15, tone},
      {"1 ms of zeros added", 1000, 1000, zeros_added(kAt, 48), 0, 0, 0, 0, 0, 1, tone},
      {"a step of -6 dB", 1000, 1000, scaled_from(kAt, 0.5f), 0, 0, 1, 0, 0, 0, tone},
      // What an encoder's wobble looks like (gone again within one of its frames) is no
      // fault: the limit of what the check tells apart.
      {"a sample in and out again 20 ms later", 1000, 1000, both(insert(kAt, 1), drop(kAt + 960, 1)), 0, 0, 0, 0, 0, 0,
       tone},
      {"a sample in and out again 100 ms later", 1000, 1000, both(insert(kAt, 1), drop(kAt + 4800, 1)), 2, 1, 0, 0, 0,
       0, tone},
      {"a clipped click of +3.5 dBFS", 1000, 1000, spike(kAt, 1.5f, 3), 0, 0, 0, 1, 0, 0, 20 * std::log10(1.5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = sine(c.hz, 2);
    if (c.fault) c.fault(v);
    add_noise(v);
    const auto r = support::check_tone(v, kRate, {.hz = c.checked_hz});
    SCOPED_TRACE(support::describe(r));
    EXPECT_NEAR(r.tone_dbfs, tone, 0.1);
    EXPECT_NEAR(r.peak_dbfs, c.peak_dbfs, 0.1);
    ASSERT_EQ(r.discontinuities.size(), c.discontinuities);
    if (c.discontinuities) {
      EXPECT_NEAR(r.discontinuities[0].samples, c.samples, 0.25);
      EXPECT_NEAR(r.discontinuities[0].seconds, 1.0, 0.011);
    }
    EXPECT_EQ(r.steps.size(), c.steps);
    if (c.steps) {
      EXPECT_NEAR(r.steps[0].db, -6.02, 0.2);
    }
    EXPECT_EQ(r.clicks.size(), c.clicks);
    EXPECT_EQ(r.silences.size(), c.silences);
    EXPECT_NEAR(r.longest_silence_ms, c.longest_silence_ms, 0.1);
    ASSERT_TRUE(r.first_sound);
    EXPECT_LE(*r.first_sound, 1u);  // sin(0) is 0
  }
}

TEST(SoundCheck, SeveralFaultsAreCountedApartAndTheLeadingSilenceIsNoGap) {
  // Half a second of nothing (the start delay), then a tone with three insertions and a
  // drop 100 ms apart.
  auto v = sine(1000, 2);
  for (std::size_t k = 0; k < 4; ++k) (k == 3 ? drop(kAt + k * 4800, 2) : insert(kAt + k * 4800, k + 1))(v);
  v.insert(v.begin(), 24000, 0.0f);
  const auto r = support::check_tone(v, kRate, {.hz = 1000});
  SCOPED_TRACE(support::describe(r));
  ASSERT_EQ(r.discontinuities.size(), 4u);
  const double expect[] = {1, 2, 3, -2};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(r.discontinuities[k].samples, expect[k], 0.25);
    EXPECT_NEAR(r.discontinuities[k].seconds, 1.5 + 0.1 * double(k), 0.011);
  }
  ASSERT_TRUE(r.first_sound);
  EXPECT_EQ(*r.first_sound, 24001u);  // sin(0) is the first sample of the tone
  EXPECT_TRUE(r.silences.empty());
  // What `skip_ms` leaves out is not looked at, and positions stay the channel's.
  const auto skipped = support::check_tone(v, kRate, {.hz = 1000, .skip_ms = 1550});
  ASSERT_EQ(skipped.discontinuities.size(), 3u);
  EXPECT_NEAR(skipped.discontinuities[0].seconds, 1.6, 0.011);
}

TEST(SoundCheck, NoToneSilenceAndTheWrongTone) {
  const std::vector<float> quiet(48000, 0.0f);
  auto r = support::check_tone(quiet, kRate, {.hz = 1000});
  EXPECT_FALSE(r.first_sound);
  EXPECT_TRUE(std::isinf(r.tone_dbfs) && r.tone_dbfs < 0);
  EXPECT_TRUE(std::isinf(r.peak_dbfs) && r.peak_dbfs < 0);
  EXPECT_TRUE(r.discontinuities.empty() && r.silences.empty());
  EXPECT_TRUE(support::check_tone({}, kRate).windows == 0);
  // 440 Hz is no 1 kHz: its level there is far down.
  r = support::check_tone(sine(440, 1), kRate, {.hz = 1000});
  EXPECT_LT(r.tone_dbfs, -40);
}

// Gaussian noise of `count` samples, the same for the same `draw`.
std::vector<float> random_sound(std::size_t count, unsigned draw) {
  std::mt19937 rng(draw);
  std::normal_distribution<float> level(0, 0.2f);
  std::vector<float> out(count);
  for (auto& x : out) x = level(rng);
  return out;
}

TEST(SoundCheck, OffsetOfADelayedCopy) {
  struct OffsetCase {
    const char* name;
    long delay;  // samples b lags a
    float gain;
    double expect_ms;
  };
  const OffsetCase cases[] = {
      {"the same", 0, 1.0f, 0},
      {"18 ms later", 864, 1.0f, 18},
      {"5 ms earlier and quieter", -240, 0.25f, -5},
      {"99 ms later", 4752, 1.0f, 99},
  };
  const auto a = random_sound(3 * kRate, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> b(a.size(), 0.0f);
    for (std::size_t i = 0; i < a.size(); ++i) {
      const long j = long(i) - c.delay;
      if (j >= 0 && j < long(a.size())) b[i] = c.gain * a[std::size_t(j)];
    }
    auto o = support::channel_offset(a, b, kRate);
    ASSERT_TRUE(o);
    EXPECT_NEAR(o->ms, c.expect_ms, 0.03);
    EXPECT_GT(o->correlation, 0.99);
  }
  // Another sound matches nothing well; silence, or too little sound, gives nothing.
  auto other = support::channel_offset(a, random_sound(a.size(), 2), kRate);
  ASSERT_TRUE(other);
  EXPECT_LT(other->correlation, 0.2);
  EXPECT_FALSE(support::channel_offset(std::vector<float>(a.size(), 0.0f), a, kRate));
  EXPECT_FALSE(support::channel_offset(random_sound(kRate / 2, 3), random_sound(kRate / 2, 3), kRate));
}

// Three chunks of one stereo stream decode back as one: no fade-in at a chunk's start.
TEST(RecordingPcm, ChunksDecodeJoined) {
  namespace chunk = recorder_core::chunk;
  const auto dir = std::filesystem::temp_directory_path() / ("tamo-sound-check-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(support::decode_recording(dir));
  auto enc = codec::make_aac_encoder({48000, 2, 128000});
  ASSERT_TRUE(enc) << enc.error();
  auto w = chunk::new_writer(dir, 48000, 2, 20, 0, 0);
  const auto left = sine(440, 1.5), right = sine(1000, 1.5);
  const float* planes[2] = {left.data(), right.data()};
  auto add = [&](std::expected<std::vector<codec::Packet>, std::string> packets) {
    ASSERT_TRUE(packets) << packets.error();
    for (const auto& p : *packets) ASSERT_TRUE(chunk::add_packet(w, p));
  };
  add((*enc)->encode(std::span(planes, 2), left.size()));
  add((*enc)->flush());
  ASSERT_TRUE(chunk::write_chunk(w));
  auto pcm = support::decode_recording(dir);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_EQ(pcm->chunks, 4u);  // 72 frames (the priming included), 20 to a chunk
  EXPECT_EQ(pcm->rate, 48000);
  ASSERT_EQ(pcm->channels.size(), 2u);
  const double hz[2] = {440, 1000};
  for (std::size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    // The decoder's first frame fades in and the encoder settles over the next few (its
    // 440 Hz wanders by a sample); the last frame is the encoder's flush.
    auto r = support::check_tone(std::span(pcm->channels[c]).first(pcm->channels[c].size() - 2048), 48000,
                                 {.hz = hz[c], .skip_ms = 200});
    SCOPED_TRACE(support::describe(r));
    EXPECT_NEAR(r.tone_dbfs, -6.02, 0.5);
    EXPECT_TRUE(r.discontinuities.empty() && r.steps.empty() && r.clicks.empty() && r.silences.empty());
  }
  EXPECT_FALSE(support::decode_recording(dir, 1));
  std::filesystem::remove_all(dir);
}

// What the recording's coder does to steady tones at the recording's 128 kbit/s stereo:
// the application's 1 kHz keeps its phase and level where the microphone's 440 Hz starts
// and where a second tone joins, and nothing overshoots. The sound is quantised to 16 bits
// as a player sends it: so quantised, libavcodec's default quantiser search broke the
// 1 kHz by a sample and 2.8 dB where the microphone started and clicked where the second
// tone joined.
TEST(RecordingPcm, SteadyTonesStaySteadyThroughTheCoder) {
  namespace chunk = recorder_core::chunk;
  const auto dir = std::filesystem::temp_directory_path() / ("tamo-sound-coder-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto enc = codec::make_aac_encoder({48000, 2, 128000});
  ASSERT_TRUE(enc) << enc.error();
  auto w = chunk::new_writer(dir, 48000, 2, 47, 0, 0);
  const std::size_t n = 600 * 1024;  // 12.8 s
  std::vector<float> left(n, 0.0f), right(n);
  const auto q16 = [](double v) { return float(std::lround(v * 32767.0) / 32767.0); };
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    double r = 0.5 * std::sin(2 * std::numbers::pi * 1000 * t);
    if (t >= 4.0) r += 0.25 * std::sin(2 * std::numbers::pi * 2000 * t);
    right[i] = q16(r);
    if (t >= 2.0) left[i] = q16(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
  }
  auto add = [&](std::expected<std::vector<codec::Packet>, std::string> packets) {
    ASSERT_TRUE(packets) << packets.error();
    for (const auto& p : *packets) ASSERT_TRUE(chunk::add_packet(w, p));
  };
  for (std::size_t at = 0; at < n; at += 1024) {
    const float* planes[2] = {left.data() + at, right.data() + at};
    add((*enc)->encode(std::span(planes, 2), 1024));
  }
  add((*enc)->flush());
  ASSERT_TRUE(chunk::write_chunk(w));
  auto pcm = support::decode_recording(dir);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(pcm) << pcm.error();
  ASSERT_EQ(pcm->channels.size(), 2u);
  const auto& l = pcm->channels[0];
  const auto& r = pcm->channels[1];
  const std::size_t tail = 4096;  // the flush
  auto right_report = support::check_tone(std::span(r).first(r.size() - tail), kRate, {.hz = 1000, .skip_ms = 200});
  SCOPED_TRACE(support::describe(right_report));
  EXPECT_TRUE(right_report.discontinuities.empty() && right_report.steps.empty() && right_report.clicks.empty());
  EXPECT_NEAR(right_report.tone_dbfs, -6.02, 0.5);
  EXPECT_LT(right_report.peak_dbfs, -3.0);  // the sum's own peak is -3.7 dBFS
  // The microphone from its first sound on (the coder's delay and the start itself left out).
  const std::size_t from = 3 * kRate;
  auto left_report = support::check_tone(std::span(l).subspan(from, l.size() - from - tail), kRate, {.hz = 440});
  SCOPED_TRACE(support::describe(left_report));
  EXPECT_TRUE(left_report.discontinuities.empty() && left_report.steps.empty() && left_report.clicks.empty());
}

}  // namespace
