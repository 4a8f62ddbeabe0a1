// ADTS framing of AAC-LC access units: the 7-byte header (no CRC) and the scan that
// validates a chunk file's frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace recorder_core::adts {

inline constexpr std::size_t HEADER_LEN = 7;
inline constexpr std::size_t MAX_FRAME_LEN = 8191;  // 13-bit frame length field

// The standard sampling-frequency index of a rate; none for a rate without one.
std::optional<uint8_t> frequency_index(uint32_t rate);
// The rate of an index 0..11; 0 otherwise.
uint32_t index_rate(uint8_t index);

// The header of an MPEG-4 AAC LC frame with `payload_len` bytes of raw data; none for a
// rate without an index, a channel count outside 1..7, an empty payload (scan refuses a
// frame without one) or a frame over 8191 bytes.
std::optional<std::array<uint8_t, HEADER_LEN>> header(uint32_t rate, uint8_t channels,
                                                      std::size_t payload_len);

struct AdtsScan {
  uint64_t valid_len = 0;  // bytes covered by whole valid frames from the start
  uint32_t frames = 0;
  uint32_t rate = 0;       // Hz of the first frame; 0 when there is none
  uint8_t channels = 0;    // channel configuration of the first frame; 0 when none
  bool complete = false;   // valid_len equals the input length
};

// Walks the frames from the start and stops at the first one that is not a whole valid
// frame of the first frame's rate and channels.
AdtsScan scan(std::span<const uint8_t> bytes);

}  // namespace recorder_core::adts
