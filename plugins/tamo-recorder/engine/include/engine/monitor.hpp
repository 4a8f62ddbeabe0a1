// The microphone level test: "monitorStart", "monitorStop" and its end. Independent of
// the capture, on an audio engine of its own: nothing is encoded or written, only
// "monitor" events with the level (at most one every 100 ms, while buffers arrive) go to
// the event sink. At most one level test runs; a newer one silently replaces an older
// one. It ends by itself after 30 s, when its device goes away, or when no buffer has
// come for 3 s; its checking thread is "tamo-rec-mon".
//
// The level-test slot is a leaf lock: nothing else is locked while it is held, and no
// platform call is made under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "recorder_core/macos.hpp"

namespace macos {

// The level test's checking thread (shortened to fit Linux's 15-byte thread names).
inline constexpr std::string_view MONITOR_THREAD = "tamo-rec-mon";
// Buffer size of the level test's tap, in frames.
inline constexpr uint32_t MONITOR_TAP_FRAMES = 1024;
// The level test ends with "timeout" after this long.
inline constexpr uint64_t MONITOR_LIMIT_MS = 30'000;
// How often the checking thread looks.
inline constexpr uint64_t MONITOR_CHECK_MS = 200;
// Least time between two level events.
inline constexpr uint64_t MONITOR_LEVEL_MS = 100;

// Each "monitorStart" that gets as far as its tap takes the next value as its level
// test's generation; a level test's tap and thread act only while this still holds
// theirs.
inline std::atomic<uint64_t> MONITOR_GEN{0};

// Checks the level-test threads have made without ending, in all (tests follow the
// threads with it).
inline std::atomic<uint64_t> MONITOR_CHECKS{0};

// {"inputId": text or null} -> {"ok": true}, or "busy", "mic_denied", "mic_missing",
// "unavailable".
recorder_core::macos::CommandResult monitor_start(const base::json& args);
// {"reason": text} -> {"ok": true} always.
recorder_core::macos::CommandResult monitor_stop(const base::json& args);
// Ends the running level test (when match_gen, only the one of generation `gen`) and
// emits its end event with the reason: "start", "error", "timeout" and "stopped" stay,
// any other text becomes "stopped". Nothing happens without a matching level test.
void monitor_end(bool match_gen, uint64_t gen, std::string_view reason);

// Whether a level test is held (for tests and the engine).
bool monitor_running();

// The level of an rms value: 0 at -50 dBFS and below, 1 at 0 dBFS, linear in between,
// rounded to two decimals.
double monitor_level(double rms);

}  // namespace macos
