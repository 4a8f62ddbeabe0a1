// The system-audio tap: a private process tap (of some processes, or of all but this
// application) inside a private aggregate device named "Tamo Systemton", read through an
// IO proc that mixes each buffer down to mono and sends it to the encode loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "engine/channel.hpp"
#include "recorder_core/source.hpp"

namespace macos {

inline constexpr const char* AGGREGATE_NAME = "Tamo Systemton";

// Source modes: what the tap covers.
inline constexpr uint8_t MODE_ALL = 0;
inline constexpr uint8_t MODE_APPS = 1;
inline constexpr uint8_t MODE_ROOM = 2;
std::string_view mode_word(uint8_t mode);

// One built tap; destroying it tears the chain down: the IO proc is stopped and
// destroyed, then the aggregate device, then the process tap.
struct SysTap {
  std::shared_ptr<platform::audio::AudioSystem> audio;
  platform::audio::IoProcId proc = 0;
  platform::audio::ObjectId tap_id = 0;
  platform::audio::ObjectId aggregate_id = 0;
  bool tap_only = true;  // false: the aggregate device is clocked by the system output
  double rate = 0;       // the rate the IO proc states for its samples
  SysTap() = default;
  SysTap(const SysTap&) = delete;
  SysTap& operator=(const SysTap&) = delete;
  ~SysTap();
};

struct TapFailure {
  enum class Step { tap, aggregate, io_proc } step = Step::tap;
  platform::audio::Status first = 0;
  platform::audio::Status second = 0;
};

// Builds a tap of `pids` (empty: every process but this one).
std::expected<std::unique_ptr<SysTap>, TapFailure> start_tap(
    const std::shared_ptr<platform::audio::AudioSystem>& audio, const Sender& tx,
    const std::vector<uint32_t>& pids);

struct MadeTap {
  std::unique_ptr<SysTap> tap;
  uint8_t mode = MODE_ALL;    // MODE_ALL or MODE_APPS
  std::vector<uint32_t> pids;  // empty for a global tap
};

// An "apps" source with running matching processes gets a tap of those; everything
// else (and a refused per-application tap) gets the global tap.
std::expected<MadeTap, TapFailure> make_tap(const std::shared_ptr<platform::audio::AudioSystem>& audio,
                                            const Sender& tx,
                                            const std::optional<recorder_core::Source>& source);

// The IO proc's work on one input list: each non-null buffer split into its channels,
// all channels mixed down to mono.
std::vector<float> io_mono(std::span<const platform::audio::IoBuffer> input);


// A fresh upper-case UUID text.
std::string fresh_uuid();

}  // namespace macos
