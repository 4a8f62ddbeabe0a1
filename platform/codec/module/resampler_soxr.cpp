// The streaming resampler over libsoxr (inside libtamo-codec.so).
#include <soxr.h>

#include <cmath>
#include <new>

#include "module.hpp"

namespace codec {

namespace {

// Holds at most one soxr converter, created at the first buffer that needs converting and replaced
// when the input rate changes. The filter history lives inside that converter, so buffers must
// arrive in stream order.
class SoxrResampler final : public Resampler {
 public:
  explicit SoxrResampler(double target) : target_(target) {}
  ~SoxrResampler() override {
    if (soxr_) soxr_delete(soxr_);
  }
  // The raw soxr handle is owned here; a copy would delete it a second time.
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  double target_rate() const override { return target_; }

  std::vector<float> resample(std::span<const float> samples, double in_rate) override {
    try {
      return convert(samples, in_rate);
    } catch (const std::bad_alloc&) {
      return {};  // this buffer contributes nothing
    }
  }

 private:
  std::vector<float> convert(std::span<const float> samples, double in_rate) {
    // With a 48000 Hz target, 47999.7 Hz is copied as it is. An existing converter is left
    // untouched. A NaN rate fails this comparison and is caught by the next line.
    if (std::fabs(in_rate - target_) < 0.5) return {samples.begin(), samples.end()};
    if (!std::isfinite(in_rate) || in_rate <= 0.0) return {};
    // No call without samples: soxr reads a null input as the end of the stream.
    if (samples.empty()) return {};
    if (!soxr_ || in_rate_ != in_rate) {
      if (soxr_) soxr_delete(soxr_);
      // Cleared before the new converter is made, so if that fails the destructor has no stale
      // handle to delete and the next buffer tries again.
      soxr_ = nullptr;
      soxr_error_t err = nullptr;
      const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
      const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
      soxr_t s = soxr_create(in_rate, target_, 1, &err, &io, &q, &rt);
      if (err || !s) {
        if (s) soxr_delete(s);
        return {};
      }
      soxr_ = s;
      in_rate_ = in_rate;
    }
    const double expected = std::floor(std::min(std::max(target_ * static_cast<double>(samples.size()) / in_rate, 0.0),
                                                4294967295.0));
    // Room for the expected count plus some spare, as the output of one call need not match its
    // input exactly. 480 samples from 44100 to 48000 Hz give 522 expected and a buffer of 586.
    std::vector<float> out(static_cast<std::size_t>(expected) + 64);
    std::size_t used = 0, made = 0;
    // soxr may stop taking input when the output is full: make room until it has all of it.
    for (int round = 0; round < 32; ++round) {
      std::size_t idone = 0, odone = 0;
      soxr_error_t err = soxr_process(soxr_, samples.data() + used, samples.size() - used, &idone,
                                      out.data() + made, out.size() - made, &odone);
      if (err) return {};
      used += idone;
      made += odone;
      if (used >= samples.size()) break;
      // A full buffer is doubled and the rest of the input offered again, with `used` and `made`
      // marking where to go on.
      if (made == out.size()) {
        out.resize(out.size() * 2);
      } else if (idone == 0 && odone == 0) {
        break;  // no progress possible
      }
    }
    // Cuts the buffer to what soxr delivered, which can be nothing while the filter is still
    // filling.
    out.resize(made);
    return out;
  }

  double target_;
  double in_rate_ = 0.0;
  soxr_t soxr_ = nullptr;
};

}  // namespace

std::unique_ptr<Resampler> make_soxr_resampler(double target_rate) {
  return std::make_unique<SoxrResampler>(target_rate);
}

}  // namespace codec
