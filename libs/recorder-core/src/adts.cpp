#include "recorder_core/adts.hpp"

namespace recorder_core::adts {

namespace {

constexpr std::array<uint32_t, 12> kRates = {96000, 88200, 64000, 48000, 44100, 32000,
                                             24000, 22050, 16000, 12000, 11025, 8000};

}  // namespace

std::optional<uint8_t> frequency_index(uint32_t rate) {
  for (std::size_t i = 0; i < kRates.size(); ++i) {
    if (kRates[i] == rate) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

uint32_t index_rate(uint8_t index) { return index < kRates.size() ? kRates[index] : 0; }

std::optional<std::array<uint8_t, HEADER_LEN>> header(uint32_t rate, uint8_t channels,
                                                      std::size_t payload_len) {
  auto index = frequency_index(rate);
  if (!index || channels < 1 || channels > 7) return std::nullopt;
  if (payload_len == 0 || payload_len > MAX_FRAME_LEN - HEADER_LEN) return std::nullopt;
  const auto length = static_cast<uint32_t>(payload_len + HEADER_LEN);
  return std::array<uint8_t, HEADER_LEN>{
      0xFF,
      0xF1,
      static_cast<uint8_t>(0x40 | (*index << 2) | (channels >> 2)),
      static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
      static_cast<uint8_t>((length >> 3) & 0xFF),
      static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
      0xFC,
  };
}

AdtsScan scan(std::span<const uint8_t> bytes) {
  AdtsScan out;
  const uint64_t size = bytes.size();
  uint64_t pos = 0;
  while (pos + HEADER_LEN <= size) {
    const uint8_t* f = bytes.data() + pos;
    if (f[0] != 0xFF || (f[1] & 0xF6) != 0xF0) break;
    const uint8_t index = (f[2] >> 2) & 0x0F;
    if (index > 11) break;
    const uint64_t frame_len = (static_cast<uint64_t>(f[3] & 0x03) << 11) |
                               (static_cast<uint64_t>(f[4]) << 3) | (f[5] >> 5);
    const uint64_t header_len = (f[1] & 1) ? 7 : 9;
    if (frame_len <= header_len) break;
    if (pos + frame_len > size) break;
    const uint32_t rate = kRates[index];
    const uint8_t channels = static_cast<uint8_t>(((f[2] & 0x01) << 2) | (f[3] >> 6));
    if (out.frames == 0) {
      out.rate = rate;
      out.channels = channels;
    } else if (rate != out.rate || channels != out.channels) {
      break;
    }
    ++out.frames;
    pos += frame_len;
  }
  out.valid_len = pos;
  out.complete = pos == size;
  return out;
}

}  // namespace recorder_core::adts
