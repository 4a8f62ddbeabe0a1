/*
 * Checks a mixer that queues system audio and lines it up with microphone buffers by host time,
 * then the limiter and the channel helpers. The mixer tests push samples with push_system or
 * push_system_at and read them back with take or take_at. The clock they inspect is the host time
 * of the oldest queued sample, so expected values come from turning sample counts into time: 480
 * samples at 48 kHz are 10 ms. Order matters, because the first timed take aligns exactly and sets
 * synced, while later ones accept an offset of up to 40 ms.
 */
#include "recorder_core/mix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cmath>
#include <limits>
#include <numeric>

namespace mix = recorder_core::mix;
using mix::Nanos;

namespace {

// Nanoseconds in one millisecond; at 48 kHz that is 48 samples.
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kT0 = 5'000'000'000;  // an arbitrary host time

// Sample i holds start + i, so a value read back tells which pushed sample it was. With the
// default start of 1 the ramp holds no zero, and a zero in the output must then be inserted
// silence. The values stay small enough for a float to hold them exactly, which lets the tests
// compare with EXPECT_EQ.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Measures the silence in front of the first real sample. A buffer of nothing but zeros returns
// its full size.
std::size_t leading_zeros(const std::vector<float>& v) {
  std::size_t i = 0;
  while (i < v.size() && v[i] == 0.0f) ++i;
  return i;
}

}  // namespace

TEST(MixerConversions, SamplesAndNanoseconds) {
  EXPECT_EQ(mix::samples_to_ns(480, 48000.0), 10 * kMs);
  EXPECT_EQ(mix::samples_to_ns(1, 48000.0), 20833);  // truncated toward zero
  // A NaN rate has to be caught before the cast, since converting NaN to an integer is undefined
  // in C++.
  EXPECT_EQ(mix::samples_to_ns(1, std::nan("")), 0);
  EXPECT_EQ(mix::ns_to_samples(10 * kMs, 48000.0), 480u);
  // The sample count is unsigned, so a negative duration becomes 0 instead of wrapping to a huge
  // number.
  EXPECT_EQ(mix::ns_to_samples(-10 * kMs, 48000.0), 0u);
  // 1.5 samples' worth rounds half away from zero.
  EXPECT_EQ(mix::ns_to_samples(31250, 48000.0), 2u);
  // The product is far above what 64 bits can hold, so the result stops at the largest value.
  EXPECT_EQ(mix::ns_to_samples(std::numeric_limits<int64_t>::max(), 1e30),
            std::numeric_limits<uint64_t>::max());
}

TEST(MixerNew, CapacityIsHalfASecondAndRateAtLeastOne) {
  auto m = mix::new_mixer(48000.0, 77);
  EXPECT_EQ(m.capacity, 24000u);
  EXPECT_EQ(m.reset_ms, 77u);
  EXPECT_FALSE(m.clock);
  EXPECT_FALSE(m.heard);
  auto odd = mix::new_mixer(44100.7, 0);
  // Half of 44100.7 is 22050.35, and the fraction is dropped.
  EXPECT_EQ(odd.capacity, 22050u);
  auto tiny = mix::new_mixer(0.0, 0);
  // A rate of 0 is raised to 1, which avoids dividing by zero. Half a sample then truncates to a
  // capacity of 0.
  EXPECT_EQ(tiny.rate, 1.0);
  EXPECT_EQ(tiny.capacity, 0u);
}

TEST(MixerPush, GapOfOneNanosecondAddsNothingButTwentyMillisecondsAddSilence) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(480), kT0, 1);
  ASSERT_EQ(m.clock, kT0);
  // The first 480 samples end at kT0 + 10 ms, so this buffer comes 1 ns late. Filling so small a
  // gap would add silence for mere timestamp jitter.
  mix::push_system_at(m, ramp(480, 1000.0f), kT0 + 10 * kMs + 1, 2);
  EXPECT_EQ(mix::queued(m), 960u);
  // Next buffer expected at t + 20 ms; arriving at t + 40 ms leaves a 20 ms gap.
  mix::push_system_at(m, ramp(480, 5000.0f), kT0 + 40 * kMs, 3);
  EXPECT_EQ(mix::queued(m), 960u + 960u + 480u);
  // Neither appending nor filling moves the clock, because the oldest sample is still the one
  // pushed at kT0.
  EXPECT_EQ(m.clock, kT0);
  auto all = mix::take(m, 2400);
  // Index 959 is the last sample of the second buffer: 1000 + 479. The 960 zeros of the 20 ms gap
  // follow it.
  EXPECT_EQ(all[959], 1479.0f);
  for (std::size_t i = 960; i < 1920; ++i) ASSERT_EQ(all[i], 0.0f) << i;
  EXPECT_EQ(all[1920], 5000.0f);
}

TEST(MixerPush, GapOfExactlyTenMillisecondsIsNotFilled) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(480), kT0, 0);
  mix::push_system_at(m, ramp(480), kT0 + 20 * kMs, 0);  // gap = 10 ms exactly
  // The two buffers sit back to back, 480 + 480, with no silence between them.
  EXPECT_EQ(mix::queued(m), 960u);
}

TEST(MixerPush, EarlyTimedPushChangesNothingButAppends) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(480), kT0, 0);
  // The queue already reaches kT0 + 10 ms, so this stamp lies 60 ms before its end. The samples
  // still go to the back; nothing is overwritten and the clock does not step backward.
  mix::push_system_at(m, ramp(480), kT0 - 50 * kMs, 0);
  EXPECT_EQ(mix::queued(m), 960u);
  EXPECT_EQ(m.clock, kT0);
}

TEST(MixerPush, OverflowKeepsNewestAndMovesClock) {
  auto m = mix::new_mixer(48000.0, 0);
  // The next ramp starts at 20001, where this one stops, so the value left at the front shows how
  // many samples went: 6001 means 6,000 were dropped.
  mix::push_system_at(m, ramp(20000), kT0, 0);
  // 20,000 + 10,000 = 30,000 > 24,000: the oldest 6,000 go, 125 ms.
  mix::push_system_at(m, ramp(10000, 20001.0f), kT0 + mix::samples_to_ns(20000, 48000.0), 0);
  EXPECT_EQ(mix::queued(m), 24000u);
  EXPECT_EQ(m.clock, kT0 + 125 * kMs);
  auto out = mix::take(m, 1);
  EXPECT_EQ(out[0], 6001.0f);
}

TEST(MixerPush, OversizedSingleBufferKeepsItsNewestSamples) {
  auto m = mix::new_mixer(48000.0, 0);
  // One buffer larger than the whole capacity must act like an overflow in steps: the oldest 6,000
  // samples are lost and the clock moves on by 6,000 / 48,000 s, which is 125 ms.
  mix::push_system_at(m, ramp(30000), kT0, 0);
  EXPECT_EQ(mix::queued(m), 24000u);
  EXPECT_EQ(m.clock, kT0 + 125 * kMs);
  EXPECT_EQ(mix::take(m, 1)[0], 6001.0f);
}

TEST(MixerPush, HugeGapIsCappedAtCapacity) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(480), kT0, 0);
  // The gap is 59.99 s, or 2,879,520 samples of silence. The cap keeps a long pause from growing
  // the queue past 24,000 samples, and the new buffer still ends up whole at the back.
  mix::push_system_at(m, ramp(480, 9000.0f), kT0 + 60'000 * kMs, 0);
  EXPECT_EQ(mix::queued(m), 24000u);
  auto out = mix::take(m, 24000);
  EXPECT_EQ(out[24000 - 480], 9000.0f);
  // The silence has pushed out the first ramp, so the queue now begins with a zero.
  EXPECT_EQ(out[0], 0.0f);
}

TEST(MixerPush, UntimedPushLeavesClockAndTrims) {
  auto m = mix::new_mixer(100.0, 0);  // capacity 50
  mix::push_system(m, ramp(80), 0);
  // Without a stamp there is no time to record, and trimming does not invent one. Of the 80
  // samples the oldest 30 go, which leaves 31 at the front.
  EXPECT_FALSE(m.clock);
  EXPECT_EQ(mix::queued(m), 50u);
  EXPECT_EQ(mix::take(m, 1)[0], 31.0f);
}

TEST(MixerPush, NonZeroCheck) {
  struct Case {
    std::vector<float> samples;
    bool heard;
  };
  // A sample counts as heard when it compares unequal to zero, with no loudness threshold. That
  // makes 1e-30 and NaN count, while -0.0 equals zero and does not.
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, false},
      {{0.0f, -0.0f}, false},
      {{0.0f, 1e-30f}, true},
      {{std::nanf("")}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto m = mix::new_mixer(48000.0, 5);
    mix::push_system(m, c.samples, 99);
    EXPECT_EQ(m.heard, c.heard);
    // Silence leaves the time at 0; it does not fall back to the reset time of 5.
    EXPECT_EQ(m.last_nonzero_ms, c.heard ? 99u : 0u);
    // The timed push has to apply the same check as the untimed one.
    auto t = mix::new_mixer(48000.0, 5);
    mix::push_system_at(t, c.samples, kT0, 99);
    EXPECT_EQ(t.heard, c.heard);
  }
}

TEST(MixerTake, FirstTimedTakeAlignsExactlyLaterOnesTolerateFortyMs) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(4800), kT0 + 5 * kMs, 0);
  auto first = mix::take_at(m, 480, kT0);
  EXPECT_EQ(leading_zeros(first), 240u);  // 5 ms at 48 kHz
  EXPECT_EQ(first[240], 1.0f);
  EXPECT_TRUE(m.synced);
  // The queue now starts 5 ms after the next microphone buffer again: within 40 ms.
  auto second = mix::take_at(m, 480, kT0 + 10 * kMs);
  EXPECT_EQ(leading_zeros(second), 0u);
  // The first take spent 240 places on silence and popped 240 samples, so the queue goes on at 241
  // with no realignment.
  EXPECT_EQ(second[0], 241.0f);
}

TEST(MixerTake, SyncedTakeDropsStaleAudioBeyondTolerance) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(19200), kT0, 0);
  (void)mix::take_at(m, 480, kT0);  // aligns; clock is now t0 + 10 ms
  ASSERT_EQ(m.clock, kT0 + 10 * kMs);
  // The microphone is 100 ms ahead of the queue's oldest sample.
  auto out = mix::take_at(m, 480, kT0 + 110 * kMs);
  // The first take popped 480 samples. The 100 ms offset is beyond 40 ms, so another 4,800 are
  // discarded before the output is filled, and it starts at 5281.
  EXPECT_EQ(out[0], 481.0f + 4800.0f);
  // Both the dropped and the returned samples move the clock: 10 + 100 + 10 ms.
  EXPECT_EQ(m.clock, kT0 + 120 * kMs);
}

TEST(MixerTake, SyncedTakeInsertsLeadBeyondTolerance) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(480), kT0, 0);
  (void)mix::take_at(m, 240, kT0);
  mix::push_system_at(m, ramp(4800, 100.0f), kT0 + 10 * kMs, 0);
  // Queue starts at t0 + 5 ms; a microphone buffer at t0 - 45 ms is 50 ms earlier.
  auto out = mix::take_at(m, 4800, kT0 - 45 * kMs);
  // Once past the tolerance the whole 50 ms is inserted, not just the 10 ms above the limit: 50 ms
  // at 48 kHz is 2,400 zeros.
  EXPECT_EQ(leading_zeros(out), 2400u);
  EXPECT_EQ(out[2400], 241.0f);
}

TEST(MixerTake, LeadIsCappedAtN) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(480), kT0 + 200 * kMs, 0);
  auto out = mix::take_at(m, 480, kT0);
  // A lead of 200 ms would be 9,600 zeros, but the output has only 480 places. The audio stays
  // queued until a microphone buffer reaches its time.
  EXPECT_EQ(leading_zeros(out), 480u);
  EXPECT_EQ(mix::queued(m), 480u);
  EXPECT_EQ(m.clock, kT0 + 200 * kMs);  // nothing popped
}

TEST(MixerTake, EmptyQueueGivesZerosAndClearsClock) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(100), kT0, 0);
  auto out = mix::take_at(m, 480, kT0);
  EXPECT_EQ(out.size(), 480u);
  EXPECT_EQ(out[99], 100.0f);
  EXPECT_EQ(out[100], 0.0f);
  // The timed take drained the queue, so there is no oldest sample left for the clock to describe.
  EXPECT_FALSE(m.clock);
  auto again = mix::take_at(m, 64, kT0 + 10 * kMs);
  // Taking from an empty queue is not an error: the result keeps its requested length and is
  // silent.
  EXPECT_EQ(again, std::vector<float>(64, 0.0f));
  EXPECT_FALSE(m.clock);
  // The next timed push sets the clock afresh.
  mix::push_system_at(m, ramp(10), kT0 + 500 * kMs, 0);
  EXPECT_EQ(m.clock, kT0 + 500 * kMs);
}

TEST(MixerTake, UntimedTakePadsAndKeepsClock) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(10), kT0, 0);
  auto out = mix::take(m, 16);
  EXPECT_EQ(out.size(), 16u);
  EXPECT_EQ(out[9], 10.0f);
  EXPECT_EQ(out[10], 0.0f);
  // Unlike take_at, the untimed take leaves the clock alone, even though it has popped the last
  // sample here.
  EXPECT_EQ(m.clock, kT0);
}

TEST(MixerTake, RingWrapsAroundWithoutLosingOrder) {
  auto m = mix::new_mixer(48000.0, 0);
  float next_in = 1.0f, next_out = 1.0f;
  // A round adds 700 samples and removes 690, so the queue grows by 10 a round and ends at 2,000.
  // In total 140,000 samples pass through, far more than the capacity of 24,000, which forces the
  // ring's positions to wrap.
  for (int round = 0; round < 200; ++round) {
    std::vector<float> in(700);
    for (auto& v : in) v = next_in++;
    mix::push_system(m, in, 0);
    auto out = mix::take(m, 690);
    for (float v : out) ASSERT_EQ(v, next_out++);
  }
  EXPECT_EQ(mix::queued(m), 2000u);
  // The queue never holds more than 2,690 samples here (1,990 + 700), so storage that followed the
  // total pushed would show up.
  EXPECT_LE(m.samples.buf.size(), 32768u);  // the ring does not grow without bound
}

// What a take would lack, asked before the take: the same count of zeros the take then
// adds for want of samples, in every way a take can line up.
TEST(MixerTake, ShortfallIsWhatTheTakeFillsWithZeros) {
  struct Case {
    const char* name;
    std::function<mix::Mixer()> make;
    std::size_t n;
    Nanos at;
    // Counts only zeros added because the queue ran out; silence from the lead is not part of it.
    std::size_t shortfall;
  };
  // The aligning take uses up the 480 extra samples, which leaves a synced mixer holding exactly
  // queued_after samples.
  const auto synced = [](std::size_t queued_after) {
    auto m = mix::new_mixer(48000.0, 0);
    mix::push_system_at(m, ramp(480 + queued_after), kT0, 0);
    (void)mix::take_at(m, 480, kT0);  // aligned; the queue starts at t0 + 10 ms
    return m;
  };
  // In the stale case the queue starts 100 ms before the microphone buffer, so 4,800 of the 5,000
  // samples are dropped first; 200 remain and 480 - 200 gives 280. Stamps 30 ms apart are within
  // the tolerance, so nothing is dropped and one sample is missing, as without the offset.
  const std::vector<Case> cases = {
      {"nothing queued", [] { return mix::new_mixer(48000.0, 0); }, 480, kT0, 480},
      {"first take with a lead, enough", [] {
         auto m = mix::new_mixer(48000.0, 0);
         mix::push_system_at(m, ramp(4800), kT0 + 5 * kMs, 0);
         return m;
       }, 480, kT0, 0},
      {"first take with a lead, short", [] {
         auto m = mix::new_mixer(48000.0, 0);
         // The 5 ms lead fills 240 of the 480 places and these samples fill 200, so 40 are
         // lacking.
         mix::push_system_at(m, ramp(200), kT0 + 5 * kMs, 0);
         return m;
       }, 480, kT0, 40},
      {"synced, exactly enough", [&] { return synced(480); }, 480, kT0 + 10 * kMs, 0},
      {"synced, one sample short", [&] { return synced(479); }, 480, kT0 + 10 * kMs, 1},
      {"synced, stamps 30 ms apart, one short", [&] { return synced(479); }, 480, kT0 + 40 * kMs, 1},
      {"synced, stale audio dropped first", [&] { return synced(5000); }, 480, kT0 + 110 * kMs, 280},
      {"the lead covers the whole take", [] {
         auto m = mix::new_mixer(48000.0, 0);
         mix::push_system_at(m, ramp(10), kT0 + 200 * kMs, 0);
         return m;
       }, 480, kT0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    EXPECT_EQ(mix::shortfall_at(m, c.n, c.at), c.shortfall);
    // With nothing queued the output is zeros throughout. leading_zeros would count them all as
    // lead and leave none to compare with the shortfall of 480.
    if (mix::queued(m) == 0) continue;
    // The take itself: zeros after the lead are the shortfall (the ramps hold no zero).
    const auto out = mix::take_at(m, c.n, c.at);
    const auto lead = leading_zeros(out);
    // When the lead covers the whole take, the range is empty and the count is 0, as expected.
    EXPECT_EQ(std::size_t(std::count(out.begin() + long(lead), out.end(), 0.0f)), c.shortfall);
  }
}

TEST(MixerReset, ForgetsEverything) {
  auto m = mix::new_mixer(48000.0, 0);
  mix::push_system_at(m, ramp(480), kT0, 10);
  (void)mix::take_at(m, 100, kT0);
  // The push and the take above set heard, synced and the clock, so there is state to clear. With
  // synced false, the next timed take would align exactly again.
  mix::reset(m, 1234);
  EXPECT_EQ(mix::queued(m), 0u);
  EXPECT_FALSE(m.clock);
  EXPECT_FALSE(m.heard);
  EXPECT_FALSE(m.synced);
  EXPECT_EQ(m.reset_ms, 1234u);
  EXPECT_EQ(mix::take(m, 4), std::vector<float>(4, 0.0f));
}

TEST(Limit, ConstantsAndValues) {
  // The exact bits matter: 1.0f - 0.8f comes out one step below the float 0.2f, which is
  // 0x3E4CCCCD, so the two are not interchangeable.
  EXPECT_EQ(std::bit_cast<uint32_t>(0.8f), 0x3F4CCCCDu);
  EXPECT_EQ(std::bit_cast<uint32_t>(1.0f - 0.8f), 0x3E4CCCCCu);
  EXPECT_EQ(std::bit_cast<uint32_t>(0.999f), 0x3F7FBE77u);
  struct Case {
    float in, out, tol;
  };
  // Up to 0.8 in size the input passes unchanged. The values above fit 0.8 + 0.2 * tanh((x - 0.8)
  // / 0.2), cut off at 0.999: for 0.9, tanh(0.5) is about 0.4621, which gives 0.8924. A tolerance
  // of 0 asks for exact equality.
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f},     {0.5f, 0.5f, 0.0f},       {0.8f, 0.8f, 0.0f},
      {-0.8f, -0.8f, 0.0f},   {0.9f, 0.8924f, 1e-4f},   {1.0f, 0.9523f, 1e-4f},
      {-1.0f, -0.9523f, 1e-4f}, {1.2f, 0.9928f, 1e-4f}, {5.0f, 0.999f, 0.0f},
      {-5.0f, -0.999f, 0.0f}, {1e30f, 0.999f, 0.0f},
  };
  for (const auto& c : cases) {
    if (c.tol == 0.0f) {
      EXPECT_EQ(mix::limit(c.in), c.out) << c.in;
    } else {
      EXPECT_NEAR(mix::limit(c.in), c.out, c.tol) << c.in;
    }
  }
  EXPECT_EQ(mix::limit(std::numeric_limits<float>::infinity()), 0.999f);
  // NaN passes through instead of being turned into a level, and the next check shows that -0.0
  // keeps its sign.
  EXPECT_TRUE(std::isnan(mix::limit(std::nanf(""))));
  EXPECT_TRUE(std::signbit(mix::limit(-0.0f)));
}

TEST(Limit, MonotonicAndContinuousAtTheKnee) {
  float prev = mix::limit(0.0f);
  for (float x = 0.0f; x < 2.0f; x += 1e-4f) {
    float y = mix::limit(x);
    ASSERT_GE(y, prev) << x;
    ASSERT_LE(y, 0.999f);
    prev = y;
  }
  // Just above the knee the curve still follows its input, so there is no audible step at 0.8.
  EXPECT_NEAR(mix::limit(0.8001f), 0.8001f, 1e-6f);
  // The curve meets the ceiling near 1.3989, between this input and the next.
  EXPECT_LT(mix::limit(1.398f), 0.999f);
  EXPECT_EQ(mix::limit(1.40f), 0.999f);
}

TEST(Stereo, LeftMicRightSystemBothMicLength) {
  std::vector<float> mic = {0.1f, 1.0f, -2.0f, 0.3f};
  std::vector<float> sys = {0.5f, 1.2f};
  auto s = mix::stereo(mic, sys);
  ASSERT_EQ(s.left.size(), 4u);
  ASSERT_EQ(s.right.size(), 4u);
  EXPECT_EQ(s.left[0], 0.1f);
  EXPECT_EQ(s.left[1], mix::limit(1.0f));
  EXPECT_EQ(s.left[2], -0.999f);
  EXPECT_EQ(s.right[0], 0.5f);
  EXPECT_EQ(s.right[1], mix::limit(1.2f));
  // The system side ran out after two samples, and silence fills it up to the microphone's length.
  EXPECT_EQ(s.right[2], 0.0f);
  EXPECT_EQ(s.right[3], 0.0f);

  auto silent = mix::stereo(mic, {});
  EXPECT_EQ(silent.right, std::vector<float>(4, 0.0f));
  auto longer = mix::stereo(std::vector<float>{0.2f}, std::vector<float>{0.1f, 0.4f, 0.5f});
  // System samples beyond the microphone's length are cut off.
  EXPECT_EQ(longer.right.size(), 1u);
}

TEST(Downmix, MeanOfChannelsOverShortestLength) {
  std::vector<float> l(512), r(511);
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = 0.001f * static_cast<float>(i);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = -0.0005f * static_cast<float>(i);
  std::vector<std::span<const float>> ch = {l, r};
  auto out = mix::downmix(ch);
  // The last sample of l has no partner in r and is left out.
  ASSERT_EQ(out.size(), 511u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], (l[i] + r[i]) / 2.0f);

  // No channels gives an empty result, so there is no division by a count of zero.
  EXPECT_TRUE(mix::downmix({}).empty());
  std::vector<float> one = {0.25f, -0.5f};
  std::vector<std::span<const float>> single = {one};
  EXPECT_EQ(mix::downmix(single), one);
  // The sum starts from -0.0: silent negative zeros stay negative zero.
  std::vector<float> nz = {-0.0f};
  std::vector<std::span<const float>> zeros = {nz, nz, nz};
  auto z = mix::downmix(zeros);
  // In floating point -0.0 + -0.0 stays -0.0, whereas a sum started from +0.0 would lose the sign.
  EXPECT_TRUE(std::signbit(z[0]));
  std::vector<float> a = {1.0f}, b = {2.0f}, c = {4.0f};
  std::vector<std::span<const float>> three = {a, b, c};
  // The sum is divided once, at the end: 1 + 2 + 4 = 7, then 7 / 3. Scaling by a rounded third
  // could differ in the last bit.
  EXPECT_EQ(mix::downmix(three)[0], 7.0f / 3.0f);
}

TEST(Mono, LimitedSumOverShorterLength) {
  std::vector<float> mic = {0.5f, 0.6f, 0.1f};
  std::vector<float> sys = {0.2f, 0.6f};
  auto out = mix::mono(mic, sys);
  ASSERT_EQ(out.size(), 2u);
  // 0.7 lies below the knee and passes unchanged, while 0.6 + 0.6 is limited. The third microphone
  // sample is dropped, where stereo would have kept it.
  EXPECT_EQ(out[0], 0.5f + 0.2f);
  EXPECT_EQ(out[1], mix::limit(1.2f));
}
