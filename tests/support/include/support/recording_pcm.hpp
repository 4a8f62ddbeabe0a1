// A recording's chunk files decoded back to PCM with libavcodec, as a listener would hear
// them: the chunks of one segment are one encoder's stream cut at frame boundaries, so
// they are joined before decoding (a decoder started afresh on each chunk would fade in
// at every chunk's start).
//
//   auto pcm = support::decode_recording(dir);      // "s0-0.aac", "s0-1.aac", ... joined
//   ASSERT_TRUE(pcm) << pcm.error();
//   pcm->channels[1];                               // the right channel, pcm->rate Hz
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

struct RecordingPcm {
  int rate = 0;
  std::vector<std::vector<float>> channels;
  std::uint32_t chunks = 0;  // chunk files read
  int frames = 0;            // AAC frames decoded
  int errors = 0;            // AAC frames the decoder refused
};

// The chunks "s<segment>-<index>.aac" of `dir` from `first` up to the first one missing.
// The error says that there is none, a file cannot be read, or nothing decodes.
std::expected<RecordingPcm, std::string> decode_recording(const std::filesystem::path& dir,
                                                          std::uint32_t segment = 0, std::uint32_t first = 0);

}  // namespace support
