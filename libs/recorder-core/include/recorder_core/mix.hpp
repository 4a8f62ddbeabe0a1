// Mixing the microphone with the system audio: the aligning queue of system-audio
// samples, the soft limiter, the stereo pairing and the multi-channel downmix.
// Pure computations without I/O; a Mixer belongs to the encode loop that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace recorder_core::mix {

// Host time in nanoseconds (signed 128-bit, as the host clock's conversions need).
using Nanos = __int128;

// A growable ring of samples, oldest first: appends and pops in amortised constant time.
struct SampleRing {
  std::vector<float> buf;  // storage; its size is the ring's capacity
  std::size_t head = 0;    // position of the oldest sample
  std::size_t len = 0;     // samples held
};

struct Mixer {
  std::optional<Nanos> clock;     // host time of the oldest queued sample
  bool heard = false;             // a non-zero sample was pushed since the last reset
  uint64_t last_nonzero_ms = 0;   // wall-clock ms of the last push holding a non-zero sample
  SampleRing samples;             // queued system-audio samples
  uint64_t capacity = 0;          // most samples kept: floor(rate * 0.5)
  uint64_t reset_ms = 0;          // wall-clock ms of the creation or the last reset
  double rate = 1.0;              // sample rate of the queued samples, at least 1
  bool synced = false;            // a timed take has aligned the clock since the last reset
};

// An empty mixer for samples at `rate` (values below 1, and NaN, count as 1).
Mixer new_mixer(double rate, uint64_t now_ms);

// Number of samples queued.
std::size_t queued(const Mixer& mixer);

// Duration of `count` samples at `rate`: count * 1e9 / rate, truncated toward zero,
// saturating; NaN gives 0.
Nanos samples_to_ns(uint64_t count, double rate);
// Sample count of `ns` at `rate`: rate * ns / 1e9 rounded half away from zero;
// negative gives 0, saturating at the top.
uint64_t ns_to_samples(Nanos ns, double rate);

// An untimed push: the clock does not change.
void push_system(Mixer& mixer, std::span<const float> samples, uint64_t now_ms);
// A push whose first sample was taken at host time t_ns: gaps of more than 10 ms
// become silence.
void push_system_at(Mixer& mixer, std::span<const float> samples, Nanos t_ns, uint64_t now_ms);
// Exactly n samples from the front, zeros where the queue runs short. The clock does not change.
std::vector<float> take(Mixer& mixer, std::size_t n);
// Exactly n samples aligned to a microphone buffer whose first sample was taken at t_ns.
std::vector<float> take_at(Mixer& mixer, std::size_t n, Nanos t_ns);
// How many of the n samples a take_at(n, t_ns) made now would have to fill with zeros
// because the queue runs short (the zeros of a lead, where the queue starts later than
// t_ns, are not counted: those are no shortage).
std::size_t shortfall_at(const Mixer& mixer, std::size_t n, Nanos t_ns);
// Forgets the queue, the clock and the silence values.
void reset(Mixer& mixer, uint64_t now_ms);

// The soft limiter: unchanged up to 0.8, then a tanh knee up to the ceiling 0.999.
float limit(float x);

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};
// Left: the limited microphone; right: the limited system audio, silent past its end.
// Both have the microphone's length.
Stereo stereo(std::span<const float> mic, std::span<const float> sys);

// The mean of the channels, as long as the shortest one; empty without channels.
std::vector<float> downmix(std::span<const std::span<const float>> channels);

// The mono mix: limit(mic[i] + sys[i]) for every i below the shorter length.
std::vector<float> mono(std::span<const float> mic, std::span<const float> sys);

}  // namespace recorder_core::mix
