// The operating-system backends of the shipped program that live outside the shell:
// the capture engine's platform bundle (PulseAudio, logind's inhibitor and sleep
// notices, the desktop notification service, the locale) and the recorder's network
// path monitor. `main` installs them once, before the application is built; tests
// install simulated ones.
#pragma once

#include <memory>

#include "notify/notify.hpp"

namespace tamo_app_lib {

// `notifier`: the notification service the rest of the program shares.
void install_backends(std::shared_ptr<platform::notify::Notifications> notifier);

}  // namespace tamo_app_lib
