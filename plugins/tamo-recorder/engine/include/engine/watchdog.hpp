// The watchdog of a capture and what it does: rebuilding the system-audio tap in place,
// halting the capture so that the plugin restarts it, or following a new output device;
// and the interruption for sleep and quit.
//
// Each cycle's rules are one pure function, watch_step, over a snapshot of the capture
// and the machine; the watchdog thread gathers the snapshot and carries out the decision.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "engine/capture.hpp"

namespace macos {

// A quiet wait; a wait that saw an event settles for a further 300 ms.
inline constexpr uint64_t WATCH_POLL_MS = 100;
inline constexpr int WATCH_POLLS = 5;
inline constexpr uint64_t WATCH_SETTLE_MS = 300;
inline constexpr uint64_t WATCH_SLOW_MS = 2000;
// Silence without buffers from a tap-only device.
inline constexpr uint64_t NO_BUFFER_MS = 2001;
// A capture without a tap retries after more than 19 whole seconds.
inline constexpr uint64_t TAP_RETRY_MS = 20'000;
inline constexpr uint64_t SILENCE_REBUILD_MS = 5000;
inline constexpr uint64_t SILENCE_SECOND_MS = 10'000;
inline constexpr uint64_t RESUME_REBUILD_DELAY_MS = 150;

enum class TapKind { none, tap_only, clocked };

struct WatchInput {
  bool paused = false;
  // microphone
  std::optional<platform::audio::ObjectId> requested_device;
  bool requested_alive = false;
  std::optional<platform::audio::ObjectId> default_input;
  std::optional<platform::audio::ObjectId> input_device;
  double input_rate = 0;
  // the nominal rate of the expected input device now (asked only when needed)
  std::function<double(platform::audio::ObjectId)> rate_of;
  bool engine_running = true;
  // system audio and output
  bool system_audio = false;
  std::optional<platform::audio::ObjectId> default_output;
  std::optional<platform::audio::ObjectId> output_device;
  double output_rate = 0;
  TapKind tap = TapKind::none;
  uint64_t sys_silent_ms = 0;
  uint64_t sys_last_buffer_ms = 0;
  uint64_t now_ms = 0;               // wall clock
  uint64_t since_tap_built_ms = 0;   // steady
  uint32_t silent_retries = 0;
  bool slow = false;
  bool events_changed = false;
  std::vector<uint32_t> pids;
  // the current process list of the source (asked only when needed)
  std::function<std::vector<uint32_t>()> current_pids;
  // whether another application plays (asked only when needed)
  std::function<bool()> someone_plays;
};

enum class WatchAction {
  none,
  mark_input_changed,  // paused: the microphone changed; resume will rebuild
  rebuild_capture,     // halt and let the plugin start a new section
  store_output,        // no system audio: remember the new output and note it
  follow_output,       // tap-only: remember the new output and its rate, listen to it, note it
  rebuild_tap,         // rebuild the system-audio tap in place
};

struct WatchDecision {
  WatchAction action = WatchAction::none;
  std::string_view reason;  // the note of store/follow/rebuild_tap
  uint32_t silent_retries = 0;  // the capture's new counter
  std::optional<platform::audio::ObjectId> output;  // store/follow: the new output
  double output_rate = 0;                           // follow: its rate
};

WatchDecision watch_step(const WatchInput& in);

// The thread body of a capture's watchdog.
void watchdog(uint64_t gen);

// Rebuilds the tap of a capture whose lock the caller holds, and notes why.
void rebuild_tap(SendCell& cell, std::string_view reason);

// Halts the capture of that generation as "stop" does and emits "rebuild".
void rebuild_capture(uint64_t gen, std::string_view reason);

// Emits a "note" with the current output route.
void note(std::string_view meeting_id, std::string_view reason, uint8_t mode);

bool prefers_german();

// The assertion that keeps the machine awake while recording; none when refused.
std::optional<platform::power::AssertionId> power_assertion(const Platform& p);

// Will-sleep interrupts the capture; once per installed platform.
void install_sleep_observer();

}  // namespace macos
