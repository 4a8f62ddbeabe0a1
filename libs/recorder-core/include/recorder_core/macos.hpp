// The capture engine's result form, its one event sink, the shapes of its events and
// the process-wide values that the encode loop, the watchdog and the start of a
// capture share.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace recorder_core::macos {

// A command's answer: a JSON value, or a short static lower-case error word
// ("busy", "mic_denied", "invalid", ...). The plugin turns a word into {"error": word}.
using CommandResult = std::expected<base::json, std::string_view>;

// The success value {"ok": true}.
base::json ok();

// Start counter: each start takes the next value as its capture's generation.
inline std::atomic<uint64_t> GEN{0};
// Milliseconds the system-audio stream has had no non-zero sample.
inline std::atomic<uint64_t> SYS_SILENT_MS{0};
// Wall-clock ms of the last system-audio buffer; 0 = none.
inline std::atomic<uint64_t> SYS_LAST_BUFFER_MS{0};

// Receives every engine event on the thread that raised it; called from several
// threads at once.
using Sink = std::function<void(const base::json& event)>;

// The first call installs the sink; later calls discard theirs.
void set_emitter(Sink sink);
// Hands the event to the installed sink; without one the event is dropped.
void emit(const base::json& event);

// --- the events (objects with sorted keys, "type" included) ---

// System-audio part of a level event: its level and whether it carries sound.
struct SystemLevel {
  double level = 0.0;
  bool active = false;  // "active" or "silent"
};

base::json level_event(std::string_view meeting_id, double level, double live_seconds,
                       const std::optional<SystemLevel>& system);
base::json chunk_event(std::string_view meeting_id, uint32_t segment, uint32_t index);
base::json storage_event(std::string_view meeting_id);
// note: "output_changed", "system_audio_rebuilt", "system_audio_silent", "source_changed";
// source_mode: "all", "apps" or "room".
base::json note_event(std::string_view meeting_id, std::string_view note, base::json route,
                      std::string_view source_mode);
// The system audio's measured rate is more than 2 % off its stated rate.
base::json rate_note_event(std::string_view meeting_id);
base::json rebuild_event(std::string_view meeting_id);
// reason: "quit" or "sleep".
base::json interrupted_event(std::string_view meeting_id, std::string_view reason);
// The level test's reading; the level is rounded to two decimals.
base::json monitor_level_event(bool input_fallback, const std::optional<std::string_view>& input_id,
                               const std::optional<std::string_view>& input_name, double level);
// reason: "start", "error", "timeout" or "stopped".
base::json monitor_ended_event(std::string_view reason);
base::json upload_event(std::string_view meeting_id, uint32_t segment, uint32_t index,
                        uint16_t status);
base::json net_event(bool online, bool wifi);

}  // namespace recorder_core::macos
