// What the capture engine takes from the operating system, as one bundle of interfaces
// installed before the first engine command: the audio system, the AAC encoder and the
// resampler, the power assertion that keeps the machine awake, the user notification,
// the will-sleep notice, the preferred languages and the clock. `main` installs the real
// backends; tests install the simulated ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "base/time.hpp"
#include "codec/aac.hpp"
#include "codec/resampler.hpp"
#include "locale/locale.hpp"
#include "notify/notify.hpp"
#include "power/power.hpp"
#include "workspace/workspace.hpp"

namespace macos {

using EncoderFactory =
    std::function<std::expected<std::unique_ptr<codec::AacEncoder>, std::string>(const codec::AacConfig&)>;
using ResamplerFactory = std::function<std::unique_ptr<codec::Resampler>(double target_rate)>;
using CodecCheck = std::function<std::expected<void, std::string>()>;

struct Platform {
  std::shared_ptr<platform::audio::AudioSystem> audio;
  std::shared_ptr<platform::power::Power> power;              // none: recordings run without the assertion
  std::shared_ptr<platform::notify::Notifications> notifier;  // none: interruptions post no notification
  // None: no will-sleep interruption and no settings link. The will-sleep observer is added
  // once per installed bundle and stays for the life of the workspace.
  std::shared_ptr<platform::workspace::Workspace> workspace;
  std::shared_ptr<platform::locale::Locale> locale;  // none: German
  // Defaults: libavcodec's AAC encoder and libsoxr.
  EncoderFactory make_encoder;
  ResamplerFactory make_resampler;
  // Asked by "start" before anything runs: a recording that could encode nothing is
  // refused rather than started silent. Default with the default factories: whether
  // their module opens; none: always yes.
  CodecCheck codec_ready;
  // Default: the system clock. Every wait and time rule of the engine runs on it.
  std::shared_ptr<base::Clock> clock;
  // The audio system can capture the sound of other applications (the recorder then
  // offers system audio). Tests say no to see the microphone-only paths.
  bool captures_other_apps = true;
  // Fault switch for tests: answers true for a thread that must not be started.
  std::function<bool(std::string_view thread_name)> refuse_thread;
};

// Installs the bundle (missing factories and clock get their defaults). Meant to be
// called once at start-up, before the first engine command; it is refused (false)
// while a capture is held. Listeners and observers set "once per process" are set once
// per installed bundle.
bool install_platform(Platform p);

// The installed bundle; null before install_platform.
std::shared_ptr<const Platform> platform();

// The installed bundle's clock, or the system clock.
base::Clock& clock();

}  // namespace macos

namespace macos {
// True the first time it is asked for `what` since the current bundle was installed.
bool once_per_platform(std::string_view what);
}  // namespace macos
