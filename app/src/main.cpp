// The process entry: the capture engine on the Linux backends (PulseAudio or PipeWire's
// pulse server, logind, the desktop's opener and notification service, the session's
// locale), the recorder's network path monitor (netlink and NetworkManager), push on the
// same notification service and the launcher entry, then the application on the
// GTK/WebKit backend.
#include <memory>

#include "app/run.hpp"
#include "audio/pulse.hpp"
#include "desktop/launcher_entry.hpp"
#include "engine/platform.hpp"
#include "locale/system.hpp"
#include "netmon/system.hpp"
#include "notify/desktop.hpp"
#include "power/logind_power.hpp"
#include "shell/gtk.hpp"
#include "tamo_push/macos.hpp"
#include "tamo_recorder/mac_net.hpp"
#include "workspace/logind_workspace.hpp"

int main() {
  // One desktop notification service: push's local notifications and taps, and the
  // capture engine's interruption notice.
  const auto notifications = std::make_shared<platform::notify::DesktopNotifications>();

  macos::Platform p;
  p.audio = platform::audio::make_pulse_audio();
  p.power = std::make_shared<platform::power::LogindPower>();
  p.notifier = notifications;
  p.workspace = std::make_shared<platform::workspace::LogindWorkspace>();
  p.locale = std::make_shared<platform::locale::SystemLocale>();
  macos::install_platform(std::move(p));
  mac_net::install(platform::netmon::make_system_monitor());

  tamo_push::macos::Platform push;
  push.notifications = notifications;
  push.dock = std::make_shared<platform::desktop::LauncherEntry>();
  tamo_push::macos::install_platform(std::move(push));

  tamo_app_lib::run(shell::gtk::make_backend());
}
