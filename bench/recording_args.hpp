// A recording as the shipped program starts it: the recorder plugin's engine "start"
// arguments for a stereo "high" recording of a new meeting that uploads (not local).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "recorder_core/source.hpp"
#include "tamo_recorder/recorder.hpp"

namespace bench {

inline constexpr auto kQuality = recorder_core::source::Quality::High;
inline constexpr auto kTracks = recorder_core::source::Tracks::Stereo;

inline std::uint32_t recording_bit_rate() { return recorder_core::source::bit_rate(kQuality, kTracks); }

// `input`: the microphone's source name; none for the default.
inline base::json recording_args(const std::filesystem::path& dir, const recorder_core::source::Source& source,
                                 const std::optional<std::string>& input = std::nullopt) {
  auto m = tamo_recorder::Manifest::create("00000000-0000-4000-8000-000000000001", kQuality, false, true, 0);
  m.tracks = kTracks;
  m.channels = recorder_core::source::channels(kTracks);
  m.source = source;
  m.input_id = input;
  return tamo_recorder::engine_start_args(dir, m);
}

}  // namespace bench
