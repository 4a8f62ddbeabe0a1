// The encoder and the resampler of libtamo-codec.so, opened when the first one is made:
// libavcodec and libsoxr are loaded only once a recording or a level test needs them.
#include <array>

#include "../../module/api.h"
#include "base/module.hpp"
#include "codec/aac.hpp"
#include "codec/resampler.hpp"

namespace codec {

namespace {

// Opens the module by file name and API version. A failure comes back as text, which the encoder
// functions below pass on and make_resampler drops.
std::expected<const tamo_codec_api*, std::string> api() {
  return base::module::open_as<tamo_codec_api>(TAMO_CODEC_MODULE_FILE, TAMO_CODEC_API_VERSION);
}

// The module calls this during encode() and flush(), with their local vector as the context. Each
// call appends one packet as a copy, so the module's buffer need not outlive the call.
void collect_packet(void* context, const uint8_t* data, size_t size) {
  static_cast<std::vector<Packet>*>(context)->emplace_back(data, data + size);
}

// Replaces what the vector held, where collect_packet appends. A count of zero leaves the vector
// as it is and the pointer unread.
void collect_samples(void* context, const float* samples, size_t count) {
  if (count > 0) static_cast<std::vector<float>*>(context)->assign(samples, samples + count);
}

// Owns one tamo_aac handle. The function table is only borrowed and must outlive the object,
// because the destructor still calls through it.
class ModuleAacEncoder final : public AacEncoder {
 public:
  ModuleAacEncoder(const tamo_codec_api* api, tamo_aac* aac) : api_(api), aac_(aac) {}
  ~ModuleAacEncoder() override { api_->aac_close(aac_); }
  // A copy would close the same handle a second time.
  ModuleAacEncoder(const ModuleAacEncoder&) = delete;
  ModuleAacEncoder& operator=(const ModuleAacEncoder&) = delete;

  uint32_t frame_size() const override { return api_->aac_frame_size(aac_); }
  uint32_t priming() const override { return api_->aac_priming(aac_); }

  std::expected<std::vector<Packet>, std::string> encode(std::span<const float* const> planes,
                                                         std::size_t frames) override {
    std::vector<Packet> out;
    // Zero-filled, so a failure that writes no text reads as an empty message and not as stray
    // bytes.
    std::array<char, 256> error{};
    if (api_->aac_encode(aac_, planes.data(), planes.size(), frames, collect_packet, &out, error.data(),
                         error.size()) != 0) {
      // Packets collected before the failure are dropped with the local vector.
      return std::unexpected(std::string(error.data()));
    }
    return out;
  }

  std::expected<std::vector<Packet>, std::string> flush() override {
    std::vector<Packet> out;
    std::array<char, 256> error{};
    if (api_->aac_flush(aac_, collect_packet, &out, error.data(), error.size()) != 0) {
      return std::unexpected(std::string(error.data()));
    }
    return out;
  }

 private:
  const tamo_codec_api* api_;
  tamo_aac* aac_;
};

// Owns one tamo_resampler handle under the same rules as ModuleAacEncoder.
class ModuleResampler final : public Resampler {
 public:
  ModuleResampler(const tamo_codec_api* api, tamo_resampler* r, double target) : api_(api), r_(r), target_(target) {}
  ~ModuleResampler() override { api_->resampler_close(r_); }
  ModuleResampler(const ModuleResampler&) = delete;
  ModuleResampler& operator=(const ModuleResampler&) = delete;

  double target_rate() const override { return target_; }

  std::vector<float> resample(std::span<const float> samples, double in_rate) override {
    std::vector<float> out;
    // The samples arrive through collect_samples, so a call that delivers none returns an empty
    // vector.
    api_->resample(r_, samples.data(), samples.size(), in_rate, collect_samples, &out);
    return out;
  }

 private:
  const tamo_codec_api* api_;
  tamo_resampler* r_;
  // Kept beside the handle so that target_rate() needs no call into the module.
  double target_;
};

}  // namespace

std::expected<std::unique_ptr<AacEncoder>, std::string> make_aac_encoder(const AacConfig& config) {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  std::array<char, 256> error{};
  tamo_aac* aac = (*a)->aac_open(config.sample_rate, config.channels, config.bit_rate, error.data(), error.size());
  if (aac == nullptr) return std::unexpected(std::string(error.data()));
  return std::make_unique<ModuleAacEncoder>(*a, aac);
}

// Tests only that the module opens. No encoder is made, so make_aac_encoder can still refuse a
// configuration after this succeeds.
std::expected<void, std::string> encoder_available() {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  return {};
}

// Null stands for both failures, a module that does not open and a refused rate, so callers must
// test the pointer.
std::unique_ptr<Resampler> make_resampler(double target_rate) {
  auto a = api();
  if (!a) return nullptr;
  tamo_resampler* r = (*a)->resampler_open(target_rate);
  if (r == nullptr) return nullptr;
  return std::make_unique<ModuleResampler>(*a, r, target_rate);
}

}  // namespace codec
