// The running capture record and its one slot. Taken by the engine's commands, by the
// watchdog for each cycle and, briefly, by is_recording.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "engine/channel.hpp"
#include "engine/engine.hpp"
#include "engine/mac_audio.hpp"
#include "engine/platform.hpp"
#include "engine/tap.hpp"

namespace macos {

struct SendCell {
  std::shared_ptr<const Platform> platform;  // the bundle the capture was built on
  Sender tx;
  std::string meeting_id;
  StartArgs args;
  std::optional<recorder_core::Source> source;
  bool system_audio = false;
  std::unique_ptr<SysTap> tap;  // null: no tap
  std::vector<uint32_t> pids;
  uint8_t source_mode = MODE_ROOM;
  uint64_t tap_built_at = 0;  // steady ms
  std::optional<platform::power::AssertionId> power;
  std::optional<platform::audio::ObjectId> requested_device;
  std::optional<platform::audio::ObjectId> input_device;
  double input_rate = 0;
  std::optional<mac_audio::DeviceListener> input_listener;
  std::optional<platform::audio::ObjectId> output_device;
  double output_rate = 0;
  std::optional<mac_audio::DeviceListener> output_listener;
  std::unique_ptr<platform::audio::MicEngine> engine;
  std::optional<platform::audio::ListenerId> config_observer;
  uint64_t gen = 0;
  bool paused = false;
  bool input_changed = false;
  uint32_t silent_retries = 0;
};

struct RunningSlot {
  std::mutex mu;
  std::optional<SendCell> cell;
};

// The one running capture; empty when idle.
extern RunningSlot RUNNING;

// Starts a detached thread with a name (at most 15 bytes); false when it cannot be
// started. Whatever the body throws is caught.
bool spawn(std::string_view name, std::function<void()> body);

// Threads started by spawn() whose body has not returned yet.
inline std::atomic<int> LIVE_THREADS{0};

// Releases a power assertion taken by power_assertion().
void release_power(const Platform& p, platform::power::AssertionId id);

}  // namespace macos
