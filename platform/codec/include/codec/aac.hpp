// AAC-LC encoding of planar float PCM into raw access units (no ADTS header: the
// chunk writer frames them). One encoder per capture; used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace codec {

struct AacConfig {
  uint32_t sample_rate = 48000;  // Hz of the input and the stream
  uint8_t channels = 1;          // 1 or 2
  int64_t bit_rate = 96000;      // bit/s
};

// One raw AAC access unit (1024 samples per channel).
using Packet = std::vector<uint8_t>;

class AacEncoder {
 public:
  virtual ~AacEncoder() = default;

  // Samples per channel in one access unit: 1024.
  virtual uint32_t frame_size() const = 0;
  // Samples of silence the encoder puts before the input (its start delay).
  virtual uint32_t priming() const = 0;

  // Queues `frames` samples of each channel (planes.size() equals the channel count)
  // and returns the access units completed so far, in order. Input of any length is
  // accepted; it is cut into whole frames internally.
  virtual std::expected<std::vector<Packet>, std::string> encode(
      std::span<const float* const> planes, std::size_t frames) = 0;

  // Encodes what is still queued (the last, shorter frame included), drains the
  // encoder and returns the remaining access units. The encoder takes no input after it.
  virtual std::expected<std::vector<Packet>, std::string> flush() = 0;
};

// libavcodec's native AAC encoder, in the module libtamo-codec.so (opened on first use).
// Fails for a sample rate or channel count it does not support, when the codec cannot be
// opened, or when the module cannot be loaded.
std::expected<std::unique_ptr<AacEncoder>, std::string> make_aac_encoder(const AacConfig& config);
// Whether the encoder can be made at all (its module opens); the loader's reason if not.
std::expected<void, std::string> encoder_available();

// An exact stand-in for tests: no start delay, one packet per 1024 samples per channel
// (and one for a shorter rest at the flush). A packet holds `packet_bytes` bytes: its
// number as a 32-bit little-endian value, then 0xAB.
std::unique_ptr<AacEncoder> make_fake_aac_encoder(const AacConfig& config,
                                                  std::size_t packet_bytes = 16);

}  // namespace codec
