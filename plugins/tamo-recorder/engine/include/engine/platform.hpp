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

namespace macos {

// Power assertions that keep the system from idle sleep.
class Power {
 public:
  virtual ~Power() = default;
  // An assertion of `type` ("PreventUserIdleSystemSleep") at full level with a name
  // shown in the system's power report; its id, or nothing when it was refused.
  virtual std::optional<uint32_t> create_assertion(std::string_view type, std::string_view name) = 0;
  virtual void release_assertion(uint32_t id) = 0;
};

// Notification permission, as the system reports it.
enum class NotifyAuthorization {
  not_determined = 0,
  denied = 1,
  authorized = 2,
  provisional = 3,
  ephemeral = 4,
};

// Local user notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Whether the application has an identity the notification centre knows it by.
  virtual bool has_app_identity() = 0;
  // The current permission, delivered on any thread.
  virtual void authorization(std::function<void(NotifyAuthorization)> done) = 0;
  // Shows a notification at once (no trigger, no sound, no user info).
  virtual void post(std::string_view identifier, std::string_view title, std::string_view body) = 0;
};

// The desktop session's notices.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Calls `block` (on any thread) each time the machine is about to sleep. The
  // observer stays for the life of the workspace.
  virtual void on_will_sleep(std::function<void()> block) = 0;
  // Opens a link with the system (the settings' privacy panes); false when it could not.
  virtual bool open_url(std::string_view url) = 0;
};

// The user's preferred languages, most preferred first ("de-DE", "en").
class Locale {
 public:
  virtual ~Locale() = default;
  virtual std::vector<std::string> preferred_languages() = 0;
};

using EncoderFactory =
    std::function<std::expected<std::unique_ptr<codec::AacEncoder>, std::string>(const codec::AacConfig&)>;
using ResamplerFactory = std::function<std::unique_ptr<codec::Resampler>(double target_rate)>;

struct Platform {
  std::shared_ptr<platform::audio::AudioSystem> audio;
  std::shared_ptr<Power> power;          // none: recordings run without the assertion
  std::shared_ptr<Notifier> notifier;    // none: interruptions post no notification
  std::shared_ptr<Workspace> workspace;  // none: no will-sleep interruption
  std::shared_ptr<Locale> locale;        // none: German
  // Defaults: libavcodec's AAC encoder and libsoxr.
  EncoderFactory make_encoder;
  ResamplerFactory make_resampler;
  // Default: the system clock. Every wait and time rule of the engine runs on it.
  std::shared_ptr<base::Clock> clock;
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
