// Exact stand-ins for the encoder and the resampler, for tests of their users.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/aac.hpp"
#include "codec/resampler.hpp"

namespace codec {

namespace {

// Counts samples without reading them: each 1024 counted give one packet of fixed size that
// carries its own number.
class FakeAacEncoder final : public AacEncoder {
 public:
  FakeAacEncoder(const AacConfig& config, std::size_t packet_bytes)
      : channels_(config.channels), packet_bytes_(std::max<std::size_t>(packet_bytes, 4)) {}

  uint32_t frame_size() const override { return 1024; }
  uint32_t priming() const override { return 0; }

  std::expected<std::vector<Packet>, std::string> encode(std::span<const float* const> planes,
                                                         std::size_t frames) override {
    if (flushed_) return std::unexpected(std::string("encoder already flushed"));
    if (planes.size() != channels_) return std::unexpected(std::string("channel count does not match the encoder"));
    std::vector<Packet> out;
    // The remainder carries over between calls: 1500 frames give one packet and leave 476, and 600
    // more make 1076, which gives another and leaves 52.
    pending_ += frames;
    while (pending_ >= 1024) {
      pending_ -= 1024;
      out.push_back(next());
    }
    return out;
  }

  std::expected<std::vector<Packet>, std::string> flush() override {
    if (flushed_) return std::unexpected(std::string("encoder already flushed"));
    flushed_ = true;
    std::vector<Packet> out;
    // A partial frame still gets a packet; with nothing pending the flush succeeds with an empty
    // list.
    if (pending_ > 0) out.push_back(next());
    pending_ = 0;
    return out;
  }

 private:
  Packet next() {
    Packet p(packet_bytes_, 0xAB);
    const uint32_t n = count_++;
    // Lowest byte first, so packet 258 starts 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    return p;
  }

  std::size_t channels_;
  std::size_t packet_bytes_;
  std::size_t pending_ = 0;
  uint32_t count_ = 0;
  bool flushed_ = false;
};

class FakeResampler final : public Resampler {
 public:
  explicit FakeResampler(double target) : target_(target) {}
  double target_rate() const override { return target_; }

  std::vector<float> resample(std::span<const float> samples, double in_rate) override {
    // Close rates return a copy and leave the stream position below untouched.
    if (std::fabs(in_rate - target_) < 0.5) return {samples.begin(), samples.end()};
    // Written as a negation so that NaN is refused along with zero and negative rates.
    if (!(in_rate > 0.0)) return {};
    // The totals only make sense at one input rate, so a new rate starts counting from zero.
    if (in_rate != in_rate_) {
      in_rate_ = in_rate;
      consumed_ = 0;
      produced_ = 0;
    }
    std::vector<float> out;
    const uint64_t total_in = consumed_ + samples.size();
    // Worked out from the running total, so rounding does not add up. From 44100 to 48000, two
    // buffers of 100 samples give 108 and then 109, together floor(217.68).
    const auto total_out = static_cast<uint64_t>(std::floor(static_cast<double>(total_in) * target_ / in_rate));
    for (uint64_t k = produced_; k < total_out; ++k) {
      auto src = static_cast<uint64_t>(std::floor(static_cast<double>(k) * in_rate / target_));
      // The source sample may lie in an earlier buffer, which is gone. In that example output 108
      // maps to input 99, so it takes this buffer's first sample, input 100, instead.
      src = std::max(src, consumed_);
      // An empty buffer leaves the total unchanged and the loop does not run, so size() - 1 is
      // never reached with size zero.
      out.push_back(samples[static_cast<std::size_t>(std::min(src - consumed_, uint64_t{samples.size() - 1}))]);
    }
    consumed_ = total_in;
    produced_ = std::max(produced_, total_out);
    return out;
  }

 private:
  double target_;
  double in_rate_ = 0.0;
  uint64_t consumed_ = 0;
  uint64_t produced_ = 0;
};

}  // namespace

std::unique_ptr<AacEncoder> make_fake_aac_encoder(const AacConfig& config, std::size_t packet_bytes) {
  return std::make_unique<FakeAacEncoder>(config, packet_bytes);
}

std::unique_ptr<Resampler> make_fake_resampler(double target_rate) {
  return std::make_unique<FakeResampler>(target_rate);
}

}  // namespace codec
