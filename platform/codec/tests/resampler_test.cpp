/*
 * Runs the real resampler on generated sines and checks length, level, pitch and smoothness of
 * what comes back. Lengths are checked as ranges, because the converter holds back some samples
 * while a stream is open. Most tests feed one resampler buffer after buffer, since its state must
 * carry over between calls. make_resampler returns null when the module cannot be opened, and the
 * tests use the pointer unchecked, so they need the module in place.
 */
#include "codec/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

// The offset is the number of samples already made, so successive buffers join into one unbroken
// sine.
std::vector<float> sine(std::size_t n, double freq, double rate, std::size_t offset = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.5f * float(std::sin(2 * std::numbers::pi * freq * double(i + offset) / rate));
  return v;
}

double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return std::sqrt(sum / double(s.size()));
}

}  // namespace

TEST(Resampler, RatesWithinHalfAHertzPassThroughUnchanged) {
  // The two outer rates are 0.49 Hz off, just inside the limit.
  for (double in : {48000.0, 48000.49, 47999.51}) {
    auto r = codec::make_resampler(48000.0);
    auto s = sine(777, 440.0, 48000.0);
    EXPECT_EQ(r->resample(s, in), s) << in;
  }
  // 0.5 Hz off is converted.
  auto r = codec::make_resampler(48000.0);
  auto s = sine(48000, 440.0, 48000.0);
  auto out = r->resample(s, 48000.5);
  EXPECT_NE(out, s);
}

TEST(Resampler, From44100To48000KeepsLengthAcrossBuffers) {
  auto r = codec::make_resampler(48000.0);
  EXPECT_EQ(r->target_rate(), 48000.0);
  std::vector<float> all;
  const std::size_t seconds = 5;
  for (std::size_t at = 0; at < seconds * 44100; at += 441) {
    auto out = r->resample(sine(441, 1000.0, 44100.0, at), 44100.0);
    all.insert(all.end(), out.begin(), out.end());
  }
  // The converter is never told that the stream ended, so only its filter delay is held back.
  EXPECT_LE(all.size(), seconds * 48000);
  EXPECT_GE(all.size(), seconds * 48000 - 2000);
  // A clean 1 kHz tone at the new rate, without gaps at the buffer joins.
  std::span<const float> steady(all.data() + 4800, all.size() - 9600);
  EXPECT_NEAR(rms(steady), 0.5 / std::sqrt(2.0), 0.01);
  int crossings = 0;
  for (std::size_t i = 1; i < steady.size(); ++i) crossings += steady[i - 1] < 0 && steady[i] >= 0;
  EXPECT_NEAR(crossings * 48000.0 / double(steady.size()), 1000.0, 2.0);
  float jump = 0;
  for (std::size_t i = 1; i < steady.size(); ++i) jump = std::max(jump, std::fabs(steady[i] - steady[i - 1]));
  // The steepest step of this sine is 0.5 * 2π * 1000 / 48000, about 0.065 per sample. With 5 % to
  // spare, a larger jump means a break at a join.
  EXPECT_LT(jump, 0.5f * 2 * float(std::numbers::pi) * 1000.0f / 48000.0f * 1.05f);
}

TEST(Resampler, StreamingMatchesOneLongBuffer) {
  auto input = sine(44100, 700.0, 44100.0);
  auto one = codec::make_resampler(48000.0);
  auto whole = one->resample(input, 44100.0);
  auto many = codec::make_resampler(48000.0);
  std::vector<float> joined;
  for (std::size_t at = 0; at < input.size(); at += 1000) {
    // 44 buffers of 1000 and a last one of 100.
    std::size_t n = std::min<std::size_t>(1000, input.size() - at);
    auto out = many->resample(std::span(input).subspan(at, n), 44100.0);
    joined.insert(joined.end(), out.begin(), out.end());
  }
  // The two outputs may differ in length at the end, so only the common part is compared.
  const std::size_t n = std::min(whole.size(), joined.size());
  ASSERT_GT(n, 40000u);
  for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(whole[i], joined[i], 1e-5) << i;
}

TEST(Resampler, DownToSixteenKilohertzAndRateChanges) {
  auto r = codec::make_resampler(16000.0);
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) total += r->resample(sine(480, 300.0, 48000.0, i * 480), 48000.0).size();
  // One second in gives at most one second out; up to 1000 samples may be held back.
  EXPECT_LE(total, 16000u);
  EXPECT_GE(total, 15000u);
  // A new input rate starts a new converter.
  std::size_t after = 0;
  for (int i = 0; i < 100; ++i) after += r->resample(sine(441, 300.0, 44100.0, i * 441), 44100.0).size();
  EXPECT_LE(after, 16000u);
  EXPECT_GE(after, 15000u);
}

TEST(Resampler, BadRatesAndEmptyInput) {
  auto r = codec::make_resampler(48000.0);
  auto s = sine(100, 440.0, 44100.0);
  EXPECT_TRUE(r->resample(s, 0.0).empty());
  EXPECT_TRUE(r->resample(s, -44100.0).empty());
  // NaN fails every comparison, so it needs a case of its own beside zero and negative rates.
  EXPECT_TRUE(r->resample(s, std::nan("")).empty());
  EXPECT_TRUE(r->resample({}, 44100.0).empty());
  EXPECT_TRUE(r->resample({}, 48000.0).empty());
  // Still usable after a refusal.
  std::size_t total = 0;
  // The sine restarts in each buffer, which does no harm here because only the length is checked.
  for (int i = 0; i < 10; ++i) total += r->resample(sine(4410, 440.0, 44100.0), 44100.0).size();
  EXPECT_GT(total, 40000u);
}
