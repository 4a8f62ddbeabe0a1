// The C table of libtamo-codec.so over the encoder and the resampler.
#include <cstring>
#include <new>

#include "api.h"
#include "module.hpp"

// Completes the opaque handle type of the C interface. The handle owns the encoder, so deleting it
// in aac_close() also frees the codec context, frame and packet.
struct tamo_aac {
  std::unique_ptr<codec::AacEncoder> encoder;
};
struct tamo_resampler {
  std::unique_ptr<codec::Resampler> resampler;
};

namespace {

// Copies at most size - 1 bytes and always terminates what it writes: a 16-byte buffer gets up to
// 15 bytes of text. Without a buffer the text is dropped.
void put_error(const std::string& text, char* error, std::size_t size) {
  if (error == nullptr || size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

// Turns the C++ result into the C convention. The packets live only until this function returns,
// so the receiver must copy the bytes it wants to keep during the callback. On an error the
// callback is not called.
int hand_out(std::expected<std::vector<codec::Packet>, std::string> packets, tamo_codec_bytes_fn out, void* context,
             char* error, std::size_t error_size) {
  if (!packets) {
    put_error(packets.error(), error, error_size);
    return -1;
  }
  for (const auto& p : *packets) out(context, p.data(), p.size());
  return 0;
}

tamo_aac* aac_open(uint32_t rate, uint32_t channels, int64_t bit_rate, char* error, size_t error_size) noexcept {
  try {
    // The cast to uint8_t below would wrap, so that 257 channels would pass as 1.
    if (channels > 255) channels = 0;  // refused below as an unsupported channel count
    auto made = codec::make_libav_encoder({rate, static_cast<uint8_t>(channels), bit_rate});
    if (!made) {
      put_error(made.error(), error, error_size);
      return nullptr;
    }
    return new tamo_aac{std::move(*made)};
  } catch (const std::exception& e) {
    put_error(e.what(), error, error_size);
    return nullptr;
  }
}

uint32_t aac_frame_size(const tamo_aac* a) noexcept { return a->encoder->frame_size(); }
uint32_t aac_priming(const tamo_aac* a) noexcept { return a->encoder->priming(); }

int aac_encode(tamo_aac* a, const float* const* planes, size_t channels, size_t frames, tamo_codec_bytes_fn out,
               void* context, char* error, size_t error_size) noexcept {
  try {
    // The plane count given by the caller travels in the span, and the encoder checks it against
    // its own layout.
    return hand_out(a->encoder->encode({planes, channels}, frames), out, context, error, error_size);
  } catch (const std::exception& e) {
    put_error(e.what(), error, error_size);
    return -1;
  }
}

int aac_flush(tamo_aac* a, tamo_codec_bytes_fn out, void* context, char* error, size_t error_size) noexcept {
  try {
    return hand_out(a->encoder->flush(), out, context, error, error_size);
  } catch (const std::exception& e) {
    put_error(e.what(), error, error_size);
    return -1;
  }
}

void aac_close(tamo_aac* a) noexcept { delete a; }

tamo_resampler* resampler_open(double target_rate) noexcept {
  try {
    // Creates no soxr converter yet; that waits for the first buffer, when the input rate is
    // known.
    return new tamo_resampler{codec::make_soxr_resampler(target_rate)};
  } catch (...) {
    return nullptr;
  }
}

void resample(tamo_resampler* r, const float* samples, size_t count, double in_rate, tamo_codec_samples_fn out,
              void* context) noexcept {
  try {
    // `made` owns the samples, so the pointer given to the callback is valid only during that
    // call.
    const std::vector<float> made = r->resampler->resample({samples, count}, in_rate);
    out(context, made.data(), made.size());
  } catch (...) {
    out(context, nullptr, 0);  // this buffer contributes nothing
  }
}

void resampler_close(tamo_resampler* r) noexcept { delete r; }

// Filled by position, so the order must match the fields of tamo_codec_api exactly.
constexpr tamo_codec_api kApi{
    TAMO_CODEC_API_VERSION, aac_open, aac_frame_size, aac_priming, aac_encode, aac_flush, aac_close,
    resampler_open,         resample, resampler_close,
};

}  // namespace

// The module's entry point. A caller built for another version gets null rather than a table whose
// layout it might misread. The table is static, so the caller has nothing to free.
extern "C" __attribute__((visibility("default"))) const void* tamo_module_entry(uint32_t version) {
  return version == TAMO_CODEC_API_VERSION ? &kApi : nullptr;
}
