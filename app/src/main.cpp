// The process entry: the application on the GTK/WebKit backend, over the real
// operating-system backends.
#include "app/backends.hpp"
#include "app/run.hpp"
#include "desktop/launcher_entry.hpp"
#include "notify/desktop.hpp"
#include "shell/gtk.hpp"
#include "tamo_push/macos.hpp"

int main() {
  // The desktop notification service: push's local notifications and taps use it (and so
  // does the capture engine's interruption notice, through its platform bundle).
  const auto notifications = std::make_shared<platform::notify::DesktopNotifications>();
  tamo_push::macos::Platform push;
  push.notifications = notifications;
  push.dock = std::make_shared<platform::desktop::LauncherEntry>();
  tamo_push::macos::install_platform(std::move(push));
  tamo_app_lib::install_backends(notifications);
  tamo_app_lib::run(shell::gtk::make_backend());
}
