// Streaming sample-rate conversion of one mono stream to a fixed target rate. The
// converter keeps its filter history from one buffer to the next and is never told that
// the stream ends, so a capture's buffers join without clicks. Input within 0.5 Hz of
// the target rate passes through unchanged; a new input rate starts a new converter.
#pragma once

#include <memory>
#include <span>
#include <vector>

namespace codec {

class Resampler {
 public:
  virtual ~Resampler() = default;
  virtual double target_rate() const = 0;
  // The samples taken at `in_rate`, converted to the target rate; empty when no
  // converter can be made for that rate.
  virtual std::vector<float> resample(std::span<const float> samples, double in_rate) = 0;
};

// libsoxr, high quality, in the module libtamo-codec.so (opened on first use); null when
// the module cannot be loaded.
std::unique_ptr<Resampler> make_resampler(double target_rate);

// An exact stand-in for tests: each output sample repeats the nearest earlier input
// sample; over a stream the output count is the input count times target ÷ input rate,
// rounded down.
std::unique_ptr<Resampler> make_fake_resampler(double target_rate);

}  // namespace codec
