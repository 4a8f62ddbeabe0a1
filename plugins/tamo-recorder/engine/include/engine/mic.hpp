// The microphone path: the permission, the list of inputs, the choice of the input by
// the page's input id with its fall-back to the default input, and the tap block that
// sends the microphone's buffers to the encode loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "engine/channel.hpp"

namespace macos {

// How long the permission question waits for the user.
inline constexpr uint64_t MIC_PERMISSION_WAIT_MS = 600'000;

struct InputDevice {
  platform::audio::ObjectId id = 0;
  std::string uid;   // the input id the page sees and sends back
  std::string name;  // the UID when the name cannot be read
};

struct InputChoice {
  std::optional<std::string> input_name;
  std::optional<platform::audio::ObjectId> requested_device;
  bool input_fallback = false;
};

// Whether the microphone may be recorded; asks the user when nobody has decided and
// waits up to MIC_PERMISSION_WAIT_MS on the clock.
bool mic_permission(platform::audio::AudioSystem& audio, base::Clock& clock);

// Devices with input streams, in the system's order, without the engine's own
// aggregate device.
std::vector<InputDevice> input_devices(platform::audio::AudioSystem& audio);

std::optional<std::string> device_name(platform::audio::AudioSystem& audio, platform::audio::ObjectId id);

// Points the engine's input at the device with that UID when it is present and alive,
// else leaves it on the default input.
InputChoice use_input(platform::audio::AudioSystem& audio, platform::audio::MicEngine& engine,
                      const std::optional<std::string>& input_id);

// {"inputs": [{"id", "isDefault", "name"}, ...]}.
base::json list_inputs(platform::audio::AudioSystem& audio);

// The microphone tap's block: mixes each buffer down and sends it with `rate`.
platform::audio::TapBlock mic_tap_block(Sender tx, double rate, platform::audio::Timebase tb);

}  // namespace macos
