// The encode loop: one thread per capture that resamples the microphone and the system
// audio to the recording's rate, aligns and mixes (mono) or pairs (stereo) them, encodes
// AAC, has chunk files written, reports levels and system-audio silence, and answers
// the engine's stop and discard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/channel.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"

namespace macos {

// Level events come at most this often.
inline constexpr uint64_t LEVEL_INTERVAL_MS = 250;
// The system audio counts as "silent" after this long without a non-zero sample.
inline constexpr uint64_t SYSTEM_ACTIVE_MS = 5000;
// The system audio's stated rate is checked over this window.
inline constexpr uint64_t RATE_WINDOW_MS = 10'000;

struct EncodeSetup {
  StartArgs args;  // effective system-audio flag
  std::shared_ptr<const Platform> platform;
  // The capture's generation, set once the capture is stored (0 before).
  std::shared_ptr<std::atomic<uint64_t>> gen;
};

// The thread body: returns after answering Stop or Discard, or when every sender is gone.
void encode_loop(Receiver rx, EncodeSetup setup);

// The level of one buffer: clamp((20 log10(max(rms, 1e-7)) + 50) / 50, 0, 1).
float level_of(std::span<const float> samples);

}  // namespace macos
