/*
 * Queues float samples in a ring and hands them out in blocks of the length asked for, with zeros
 * where the queue has nothing. The timed calls share mixer.clock, the time of the oldest queued
 * sample: push_system_at sets it and fills gaps, take_at lines the queue up with the wanted time
 * and moves the clock on. Both pushes end by trimming the queue to its capacity. Nothing here
 * locks, so a push and a take on one Mixer must not overlap. The functions at the end limit and
 * combine blocks and keep no state.
 */
#include "recorder_core/mix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace recorder_core::mix {

namespace {

constexpr Nanos kGapNs = 10'000'000;        // a timed push further off than this fills silence
constexpr Nanos kToleranceNs = 40'000'000;  // drift a synced take lets pass

constexpr Nanos kNanosMax = static_cast<Nanos>(~static_cast<unsigned __int128>(0) >> 1);
constexpr Nanos kNanosMin = -kNanosMax - 1;

// --- ring ---

void ring_reserve(SampleRing& r, std::size_t need) {
  if (need <= r.buf.size()) return;
  std::size_t cap = std::max<std::size_t>(r.buf.size() * 2, 1024);
  while (cap < need) cap *= 2;
  std::vector<float> next(cap);
  for (std::size_t i = 0; i < r.len; ++i) next[i] = r.buf[(r.head + i) % r.buf.size()];
  r.buf = std::move(next);
  r.head = 0;
}

void ring_push(SampleRing& r, std::span<const float> s) {
  if (s.empty()) return;
  ring_reserve(r, r.len + s.size());
  const std::size_t cap = r.buf.size();
  // With cap 1024, head 1000 and len 10, a push of 30 starts at 1010, writes 14 up to the end and
  // 16 from index 0. The reserve above makes sure the wrapped part cannot run into head.
  std::size_t tail = (r.head + r.len) % cap;
  std::size_t first = std::min(s.size(), cap - tail);
  std::copy_n(s.data(), first, r.buf.data() + tail);
  std::copy_n(s.data() + first, s.size() - first, r.buf.data());
  r.len += s.size();
}

void ring_push_zeros(SampleRing& r, std::size_t n) {
  if (n == 0) return;
  ring_reserve(r, r.len + n);
  const std::size_t cap = r.buf.size();
  std::size_t tail = (r.head + r.len) % cap;
  std::size_t first = std::min(n, cap - tail);
  std::fill_n(r.buf.data() + tail, first, 0.0f);
  std::fill_n(r.buf.data(), n - first, 0.0f);
  r.len += n;
}

void ring_drop(SampleRing& r, std::size_t n) {
  n = std::min(n, r.len);
  if (n == 0) return;
  r.head = (r.head + n) % r.buf.size();
  r.len -= n;
  if (r.len == 0) r.head = 0;
}

// Pops up to out.size() samples into out; returns how many.
std::size_t ring_pop(SampleRing& r, std::span<float> out) {
  std::size_t n = std::min(out.size(), r.len);
  if (n == 0) return 0;
  const std::size_t cap = r.buf.size();
  std::size_t first = std::min(n, cap - r.head);
  std::copy_n(r.buf.data() + r.head, first, out.data());
  std::copy_n(r.buf.data(), n - first, out.data() + first);
  ring_drop(r, n);
  return n;
}

void ring_clear(SampleRing& r) {
  r.head = 0;
  r.len = 0;
}

// --- shared steps of the pushes ---

void note_nonzero(Mixer& m, std::span<const float> s, uint64_t now_ms) {
  // A NaN is not equal to 0.0 and so counts as non-zero.
  for (float v : s) {
    if (!(v == 0.0f)) {
      m.heard = true;
      m.last_nonzero_ms = now_ms;
      return;
    }
  }
}

// Drops the oldest samples beyond the capacity; returns how many went.
uint64_t trim(Mixer& m) {
  if (m.samples.len <= m.capacity) return 0;
  uint64_t extra = m.samples.len - m.capacity;
  ring_drop(m.samples, static_cast<std::size_t>(extra));
  return extra;
}

Nanos sat_add(Nanos a, Nanos b) {
  if (b > 0 && a > kNanosMax - b) return kNanosMax;
  if (b < 0 && a < kNanosMin - b) return kNanosMin;
  return a + b;
}

Nanos sat_sub(Nanos a, Nanos b) {
  // The minimum has no positive counterpart in 128 bits, so negating it as below would overflow.
  if (b == kNanosMin) return a >= 0 ? kNanosMax : a - b;
  return sat_add(a, -b);
}

}  // namespace

Mixer new_mixer(double rate, uint64_t now_ms) {
  Mixer m;
  // Written so that a NaN rate also becomes 1. The capacity is half a second of samples: 24000 at
  // 48000.
  m.rate = rate >= 1.0 ? rate : 1.0;
  double cap = std::floor(m.rate * 0.5);
  m.capacity = cap >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                             : static_cast<uint64_t>(cap);
  m.reset_ms = now_ms;
  return m;
}

std::size_t queued(const Mixer& mixer) { return mixer.samples.len; }

Nanos samples_to_ns(uint64_t count, double rate) {
  double v = static_cast<double>(count) * 1e9 / rate;
  if (std::isnan(v)) return 0;
  // 2^127 as a double; anything at or beyond it saturates.
  constexpr double kLimit = 170141183460469231731687303715884105728.0;
  if (v >= kLimit) return kNanosMax;
  if (v <= -kLimit) return kNanosMin;
  return static_cast<Nanos>(v);  // truncates toward zero
}

// Rounds to the nearest sample and gives 0 for negative spans, so callers pass the size of a gap
// and handle its direction themselves.
uint64_t ns_to_samples(Nanos ns, double rate) {
  double v = std::round(rate * static_cast<double>(ns) / 1e9);
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

void push_system(Mixer& mixer, std::span<const float> samples, uint64_t now_ms) {
  note_nonzero(mixer, samples, now_ms);
  ring_push(mixer.samples, samples);
  trim(mixer);
}

void push_system_at(Mixer& mixer, std::span<const float> samples, Nanos t_ns, uint64_t now_ms) {
  if (mixer.clock && mixer.samples.len > 0) {
    // The new block should start where the queue ends. With clock 0 and 480 samples at 48000, that
    // is 10 ms; a block stamped 30 ms leaves a gap of 20 ms and gets 960 zeros first. Smaller gaps
    // and overlaps are appended as they are.
    Nanos expected = sat_add(*mixer.clock, samples_to_ns(mixer.samples.len, mixer.rate));
    Nanos gap = sat_sub(t_ns, expected);
    if (gap > kGapNs) {
      uint64_t zeros = std::min(ns_to_samples(gap, mixer.rate), mixer.capacity);
      ring_push_zeros(mixer.samples, static_cast<std::size_t>(zeros));
    }
  } else {
    mixer.clock = t_ns;
  }
  note_nonzero(mixer, samples, now_ms);
  ring_push(mixer.samples, samples);
  uint64_t dropped = trim(mixer);
  // The clock follows the oldest sample left. Both branches above leave it set, which the
  // dereference needs.
  if (dropped > 0) *mixer.clock = sat_add(*mixer.clock, samples_to_ns(dropped, mixer.rate));
}

std::vector<float> take(Mixer& mixer, std::size_t n) {
  std::vector<float> out(n, 0.0f);
  ring_pop(mixer.samples, out);
  return out;
}

std::vector<float> take_at(Mixer& mixer, std::size_t n, Nanos t_ns) {
  std::size_t lead = 0;
  if (mixer.samples.len > 0 && mixer.clock) {
    // The first aligned take corrects any offset; later ones let up to 40 ms pass, so small jitter
    // neither inserts nor cuts samples.
    const Nanos tolerance = mixer.synced ? kToleranceNs : 0;
    const Nanos d = sat_sub(*mixer.clock, t_ns);
    if (d > tolerance) {
      // The queue starts later than t_ns, so the block opens with silence. The bound n keeps lead
      // inside out for the subspan below: 50 ms at 48000 is 2400 samples, but a block of 480 gets
      // 480 zeros and pops nothing.
      lead = static_cast<std::size_t>(std::min<uint64_t>(ns_to_samples(d, mixer.rate), n));
    } else if (d < -tolerance) {
      uint64_t drop = std::min<uint64_t>(ns_to_samples(sat_sub(0, d), mixer.rate), mixer.samples.len);
      ring_drop(mixer.samples, static_cast<std::size_t>(drop));
      *mixer.clock = sat_add(*mixer.clock, samples_to_ns(drop, mixer.rate));
    }
    mixer.synced = true;
  }
  std::vector<float> out(n, 0.0f);
  std::size_t popped = ring_pop(mixer.samples, std::span<float>(out).subspan(lead));
  if (mixer.clock && mixer.samples.len > 0) {
    *mixer.clock = sat_add(*mixer.clock, samples_to_ns(popped, mixer.rate));
  } else {
    // An empty queue has no oldest sample; the next push_system_at sets the clock afresh. synced
    // stays on until reset.
    mixer.clock.reset();
  }
  return out;
}

// Counts the samples take_at would lack, without changing the queue. It repeats the alignment of
// take_at, so the two must change together. With n 960 and a lead of 240, 720 are needed; 480
// queued leave 240 short.
std::size_t shortfall_at(const Mixer& mixer, std::size_t n, Nanos t_ns) {
  if (mixer.samples.len == 0 || !mixer.clock) return n;
  std::size_t need = n;
  std::size_t have = mixer.samples.len;
  const Nanos tolerance = mixer.synced ? kToleranceNs : 0;
  const Nanos d = sat_sub(*mixer.clock, t_ns);
  if (d > tolerance) {
    need -= static_cast<std::size_t>(std::min<uint64_t>(ns_to_samples(d, mixer.rate), n));
  } else if (d < -tolerance) {
    have -= static_cast<std::size_t>(std::min<uint64_t>(ns_to_samples(sat_sub(0, d), mixer.rate), have));
  }
  return need > have ? need - have : 0;
}

void reset(Mixer& mixer, uint64_t now_ms) {
  ring_clear(mixer.samples);
  mixer.clock.reset();
  mixer.heard = false;
  mixer.reset_ms = now_ms;
  mixer.synced = false;
}

float limit(float x) {
  constexpr float T = 0.8f;
  constexpr float K = 1.0f - T;  // 0.19999998807907104 in 32-bit float
  constexpr float C = 0.999f;
  const float a = std::fabs(x);
  if (a <= T) return x;
  // Bends what exceeds 0.8 so that it approaches 1 without a step at the threshold: 1.0 becomes
  // about 0.952.
  float y = T + K * std::tanh((a - T) / K);
  y = std::min(y, C);  // a NaN stays NaN
  return std::copysign(y, x);
}

Stereo stereo(std::span<const float> mic, std::span<const float> sys) {
  Stereo s;
  s.left.resize(mic.size());
  s.right.assign(mic.size(), 0.0f);
  for (std::size_t i = 0; i < mic.size(); ++i) s.left[i] = limit(mic[i]);
  const std::size_t k = std::min(mic.size(), sys.size());
  for (std::size_t i = 0; i < k; ++i) s.right[i] = limit(sys[i]);
  return s;
}

std::vector<float> downmix(std::span<const std::span<const float>> channels) {
  if (channels.empty()) return {};
  std::size_t len = channels[0].size();
  for (const auto& c : channels) len = std::min(len, c.size());
  const float count = static_cast<float>(channels.size());
  std::vector<float> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    // Starting from negative zero keeps a sum of negative zeros negative; a start of +0.0 would
    // turn it positive.
    float sum = -0.0f;
    for (const auto& c : channels) sum += c[i];
    out[i] = sum / count;
  }
  return out;
}

std::vector<float> mono(std::span<const float> mic, std::span<const float> sys) {
  const std::size_t k = std::min(mic.size(), sys.size());
  std::vector<float> out(k);
  for (std::size_t i = 0; i < k; ++i) out[i] = limit(mic[i] + sys[i]);
  return out;
}

}  // namespace recorder_core::mix
