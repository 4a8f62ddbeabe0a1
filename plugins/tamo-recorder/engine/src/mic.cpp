/*
 * Asks for microphone access, lists the inputs, selects one for an engine and turns the engine's
 * buffers into messages for the encoder. input_devices is the shared source of devices: use_input
 * looks up a chosen id in it and list_inputs reports it as JSON. The recording and the level test
 * both open their microphone through use_input.
 */
#include "engine/mic.hpp"

#include <condition_variable>
#include <mutex>

#include "engine/tap.hpp"
#include "recorder_core/mix.hpp"

namespace macos {

namespace pa = platform::audio;

// Only an undecided permission leads to a request; a decision already made is answered at once.
// This can block up to MIC_PERMISSION_WAIT_MS, so callers should hold no lock.
bool mic_permission(pa::AudioSystem& audio, base::Clock& clock) {
  switch (audio.mic_authorization()) {
    case pa::MicAuthorization::authorized: return true;
    case pa::MicAuthorization::not_determined: break;
    default: return false;
  }
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> granted;
  };
  // Shared with the callback, which may still run after this function has timed out and returned.
  // Only the first answer counts.
  auto answer = std::make_shared<Answer>();
  audio.request_mic_access([answer](bool granted) {
    {
      std::lock_guard l(answer->mu);
      if (!answer->granted) answer->granted = granted;
    }
    answer->cv.notify_all();
  });
  const uint64_t deadline = clock.steady_ms() + MIC_PERMISSION_WAIT_MS;
  std::unique_lock l(answer->mu);
  while (!answer->granted) {
    if (clock.steady_ms() >= deadline) return false;
    // The deadline runs on the engine's clock; the answer wakes the wait at once.
    answer->cv.wait_for(l, std::chrono::milliseconds(20));
  }
  return *answer->granted;
}

std::optional<std::string> device_name(pa::AudioSystem& audio, pa::ObjectId id) {
  return audio.device_name(id);
}

std::vector<InputDevice> input_devices(pa::AudioSystem& audio) {
  std::vector<InputDevice> out;
  for (pa::ObjectId id : audio.devices()) {
    auto streams = audio.stream_count(id, pa::Scope::input);
    if (!streams || *streams == 0) continue;
    auto uid = audio.device_uid(id);
    if (!uid) continue;
    // A device without a name is shown by its uid; one without a uid was skipped above, since it
    // could not be chosen later.
    std::string name = device_name(audio, id).value_or(*uid);
    if (name == AGGREGATE_NAME) continue;
    out.push_back({id, std::move(*uid), std::move(name)});
  }
  return out;
}

// Tries the device with the given uid and otherwise leaves the engine on its default input.
// input_fallback is set only when a requested device was missing, dead or refused, not when none
// was requested.
InputChoice use_input(pa::AudioSystem& audio, pa::MicEngine& engine, const std::optional<std::string>& input_id) {
  auto default_name = [&]() -> std::optional<std::string> {
    auto d = audio.default_input();
    if (!d) return std::nullopt;
    return device_name(audio, *d);
  };
  InputChoice c;
  if (!input_id) {
    c.input_name = default_name();
    return c;
  }
  for (const auto& dev : input_devices(audio)) {
    if (dev.uid != *input_id) continue;
    if (audio.device_alive(dev.id) && engine.set_input_device(dev.id)) {
      c.input_name = dev.name;
      c.requested_device = dev.id;
      return c;
    }
    break;
  }
  c.input_name = default_name();
  c.input_fallback = true;
  return c;
}

base::json list_inputs(pa::AudioSystem& audio) {
  const auto def = audio.default_input();
  base::json inputs = base::json::array();
  for (const auto& dev : input_devices(audio)) {
    inputs.push_back({{"id", dev.uid}, {"isDefault", def && *def == dev.id}, {"name", dev.name}});
  }
  return base::json{{"inputs", std::move(inputs)}};
}

pa::TapBlock mic_tap_block(Sender tx, double rate, pa::Timebase tb) {
  return [tx = std::move(tx), rate, tb](const pa::PcmBuffer& buf, const pa::AudioTimeStamp& time) {
    try {
      if (buf.frame_length == 0 || buf.channels.empty()) return;
      std::vector<std::span<const float>> chans;
      chans.reserve(buf.channels.size());
      for (const float* p : buf.channels) {
        // One missing channel drops the whole buffer. The spans point into the platform's memory,
        // so the downmix happens before the block returns.
        if (p == nullptr) return;
        chans.emplace_back(p, buf.frame_length);
      }
      send(tx, msg::Mic{recorder_core::mix::downmix(chans), rate, pa::host_time_ns(time, tb)});
    } catch (...) {
    }
  };
}

}  // namespace macos
