// A sound card drifting from the host clock: the feed's sound is steered back to where its
// clock places it by resampling, with no sample inserted or dropped, and a card in step
// with the host is carried bit for bit.
#include "drift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include "pulse_state.hpp"
#include "support/sound_check.hpp"

namespace platform::audio::pulse {
namespace {

constexpr double kRate = 48000;

std::vector<float> stereo_tone(size_t frames, double hz, double rate, double amp = 0.5) {
  std::vector<float> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const double x = amp * std::sin(2 * std::numbers::pi * hz * double(i) / rate);
    v[i * 2] = float(x);
    v[i * 2 + 1] = float(-x);
  }
  return v;
}

std::vector<float> left(const std::vector<float>& v) {
  std::vector<float> l(v.size() / 2);
  for (size_t i = 0; i < l.size(); ++i) l[i] = v[i * 2];
  return l;
}

TEST(DriftResampler, CopiesUntilEngagedAndAnEngagedStepOfOneGoesOnExactly) {
  const auto in = stereo_tone(4800, 997, kRate);
  DriftResampler r;
  std::vector<float> out;
  r.push(in.data(), 1000, out);
  EXPECT_EQ(out, std::vector<float>(in.begin(), in.begin() + 2000));
  EXPECT_EQ(r.pending(), 0.0);
  r.engage();
  for (size_t at = 1000; at < 4800; at += 480) r.push(in.data() + at * 2, std::min<size_t>(480, 4800 - at), out);
  // Only the look-ahead is held back, and what came out is the input itself.
  ASSERT_EQ(out.size() / 2, 4800u - DriftResampler::half);
  EXPECT_EQ(r.pending(), double(DriftResampler::half));
  EXPECT_EQ(out, std::vector<float>(in.begin(), in.begin() + long(out.size())));
}

TEST(DriftResampler, ASteeredToneIsTheToneReadAtTheSteppedPlaces) {
  // 20 s of 1 kHz read at steps wandering ±100 ppm around a card 300 ppm fast, in reads of
  // 10 ms. Output frame j stands for input place P(j) = step sum before it; it must be the
  // tone's value there, and the tone must come out whole at its level.
  const size_t n = size_t(20 * kRate);
  const auto in = stereo_tone(n, 1000, kRate);
  DriftResampler r;
  r.engage();
  std::vector<float> out;
  double place = 0, worst = 0;
  for (size_t at = 0; at < n; at += 480) {
    const double t = double(at) / kRate;
    r.set_step(1 + 300e-6 + 100e-6 * std::sin(2 * std::numbers::pi * t / 7));
    const size_t before = out.size() / 2;
    r.push(in.data() + at * 2, 480, out);
    for (size_t j = before; j < out.size() / 2; ++j, place += r.step()) {
      if (place < DriftResampler::half) continue;  // its left taps saw the silence before
      const double want = 0.5 * std::sin(2 * std::numbers::pi * 1000 * place / kRate);
      worst = std::max({worst, std::abs(out[j * 2] - want), std::abs(out[j * 2 + 1] + want)});
    }
  }
  EXPECT_LT(worst, 1e-3) << "the interpolated tone strays from the tone at its places";
  EXPECT_NEAR(place, double(n) - r.pending(), 1e-6) << "every input frame is accounted for";
  const auto l = left(out);
  auto report = support::check_tone(l, int(kRate), {.hz = 1000, .skip_ms = 5});
  EXPECT_TRUE(report.discontinuities.empty() && report.clicks.empty() && report.steps.empty())
      << support::describe(report);
  EXPECT_TRUE(report.silences.empty()) << support::describe(report);
  EXPECT_NEAR(report.tone_dbfs, -6.02, 0.05) << support::describe(report);
  EXPECT_LE(report.peak_dbfs, -6.0);
}

// A monitor stream of a card running at 48 kHz × (1 + ppm), read every 10 ms of its own
// clock (each read a little late, as the host's scheduling has it), placed on the host's
// timeline as the application tap places it, and followed for half an hour.
struct CardRun {
  double worst_ms = 0;       // the furthest the carried sound got from its place
  bool engaged = false;
  double last_error_ms = 0;
};

CardRun follow_card(double ppm, double seconds) {
  const double card = kRate * (1 + ppm * 1e-6);
  StreamClock clock;
  clock.restart(kRate);
  DriftResampler r;
  DriftFollower follow;
  std::vector<float> fifo;  // what is carried, emptied as the timeline takes it
  const uint64_t origin = 1'000'000'000;
  int64_t at = 0;  // the carried place of fifo's first frame
  bool placed = false;
  uint64_t last = origin;
  uint32_t jitter = 12345;
  std::vector<float> block(480 * 2, 0.25f);
  CardRun run;
  for (uint64_t k = 1; double(k) * 480 / card < seconds; ++k) {
    jitter = jitter * 1103515245u + 12345u;
    const uint64_t now = origin + uint64_t(double(k) * 480 / card * 1e9) + (jitter >> 8) % 3'000'000;  // up to 3 ms late
    clock.observe(now, 480);
    r.push(block.data(), 480, fifo);
    clock.frames += 480;
    if (!placed && clock.settled()) {
      at = int64_t((clock.time_at(double(clock.frames - fifo.size() / 2)) - double(origin)) * kRate / 1e9 + 0.5);
      placed = true;
      follow.reset();
    } else if (placed) {
      const double error = clock.drift_error(r, at + int64_t(fifo.size() / 2), origin, kRate);
      follow.update(error, double(now - last) / 1e9, r);
      run.last_error_ms = error / kRate * 1e3;
      run.worst_ms = std::max(run.worst_ms, std::abs(run.last_error_ms));
    }
    last = now;
    if (placed) {
      at += int64_t(fifo.size() / 2);
      fifo.clear();
    }
  }
  run.engaged = r.engaged();
  return run;
}

TEST(DriftFollower, KeepsADriftingCardWhereItsClockPlacesIt) {
  struct Case {
    double ppm;
    bool engages;
    double worst_ms;  // the dead band, and what the card runs off while the step turns
  };
  for (const Case c : {Case{0, false, 2}, Case{60, true, 55}, Case{-150, true, 55}, Case{300, true, 60},
                       Case{-900, true, 80}}) {
    SCOPED_TRACE(c.ppm);
    const CardRun run = follow_card(c.ppm, 1800);
    std::printf("%+5.0f ppm: at most %.1f ms from its place, %.2f ms at the end\n", c.ppm, run.worst_ms, run.last_error_ms);
    EXPECT_EQ(run.engaged, c.engages);
    // Left alone, 300 ppm would be 540 ms off after half an hour, past the tap's 200 ms
    // jitter allowance; followed, it stays well within it and comes back to its place.
    EXPECT_LT(run.worst_ms, c.worst_ms);
    EXPECT_LT(std::abs(run.last_error_ms), 1.0);
  }
}

TEST(DriftFollower, GoesOnFromThePresentStepAfterAReset) {
  DriftResampler r;
  DriftFollower f;
  f.update(0, 0.01, r);
  for (int i = 0; i < 1000; ++i) f.update(5000, 0.01, r);  // well past the dead band
  ASSERT_TRUE(r.engaged());
  const double step = r.step();
  ASSERT_LT(step, 1.0);
  f.reset();  // a clock restarted: the error jumps, the step does not
  EXPECT_EQ(f.update(-5000, 0.01, r), step);
  EXPECT_NEAR(f.update(-5000, 0.01, r), step, 1e-7);
}

}  // namespace
}  // namespace platform::audio::pulse
