// The process entry: the capture engine on the Linux backends (PulseAudio or PipeWire's
// pulse server, logind, the desktop's opener, the session's locale), then the
// application on the GTK/WebKit backend.
#include <memory>

#include "app/run.hpp"
#include "audio/pulse.hpp"
#include "engine/platform.hpp"
#include "locale/system.hpp"
#include "power/logind_power.hpp"
#include "shell/gtk.hpp"
#include "workspace/logind_workspace.hpp"

int main() {
  macos::Platform p;
  p.audio = platform::audio::make_pulse_audio();
  p.power = std::make_shared<platform::power::LogindPower>();
  p.workspace = std::make_shared<platform::workspace::LogindWorkspace>();
  p.locale = std::make_shared<platform::locale::SystemLocale>();
  macos::install_platform(std::move(p));
  tamo_app_lib::run(shell::gtk::make_backend());
}
