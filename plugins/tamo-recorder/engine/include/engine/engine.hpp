// The capture engine's one blocking command entry and the functions the recorder
// plugin calls directly. The engine holds at most one capture at a time: the
// microphone, optionally the sound of other applications, resampled, mixed, encoded to
// AAC and written as numbered ADTS chunk files in the recording's folder. It reports
// through the event sink of recorder_core::macos (set_emitter).
//
// Install the platform bundle first (engine/platform.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "recorder_core/macos.hpp"
#include "recorder_core/source.hpp"

namespace macos {

using recorder_core::macos::CommandResult;
using recorder_core::macos::emit;
using recorder_core::macos::set_emitter;

// The arguments of "start", with the effective source and system-audio flag applied.
struct StartArgs {
  std::string meeting_id;
  std::string dir;
  double sample_rate = 0;
  int64_t bit_rate = 0;
  uint32_t frames_per_chunk = 0;
  uint32_t segment = 0;
  uint32_t start_index = 0;
  std::optional<std::string> input_id;
  uint8_t channels = 1;  // 1 or 2
  std::optional<recorder_core::Source> source;
  bool system_audio = false;  // effective: asked for, and the source is not "room"
  bool system_audio_optional = false;
  double elapsed_seconds = 0;  // never negative
};

// Reads the start arguments; nothing for a missing or malformed one.
std::optional<StartArgs> read_start_args(const base::json& args);

// The blocking command entry: "prepare", "start", "stop", "discard", "pause", "resume",
// "listInputs", "monitorStart", "monitorStop", "openSettings", "request", "uploadFile",
// "cancelUploads". Any other command answers "unavailable". Never throws.
CommandResult engine(std::string_view cmd, const base::json& args);

// True while a capture is held, paused or not.
bool is_recording();

// "pause" (true) and "resume" (false).
CommandResult pause(bool paused);

// Ends the held capture (only when its generation is `gen`, when given) and returns
// its meeting id. finish true writes the last chunk; false drops what is unwritten.
std::optional<std::string> halt_gen(std::optional<uint64_t> gen, bool finish);

// Ends whatever capture runs as "stop" does, emits "interrupted" with the reason
// ("quit" or "sleep") and posts the "Recording interrupted" notification. Nothing
// happens without a capture.
void interrupt(std::string_view reason);

}  // namespace macos
