/*
 * Creates the audio, power, workspace and locale backends, installs them as one platform together
 * with the caller's notifier, and then installs the network monitor separately through mac_net.
 */
#include "app/backends.hpp"

#include "audio/pulse.hpp"
#include "engine/platform.hpp"
#include "locale/system.hpp"
#include "netmon/system.hpp"
#include "power/logind_power.hpp"
#include "tamo_recorder/mac_net.hpp"
#include "workspace/logind_workspace.hpp"

namespace tamo_app_lib {

void install_backends(std::shared_ptr<platform::notify::Notifications> notifier) {
  macos::Platform p;
  p.audio = platform::audio::make_pulse_audio();
  p.power = std::make_shared<platform::power::LogindPower>();
  // Moved, so the platform takes over the caller's reference without another count.
  p.notifier = std::move(notifier);
  p.workspace = std::make_shared<platform::workspace::LogindWorkspace>();
  p.locale = std::make_shared<platform::locale::SystemLocale>();
  (void)macos::install_platform(std::move(p));
  mac_net::install(platform::netmon::make_system_monitor());
}

}  // namespace tamo_app_lib
