// The process entry: the application on the GTK/WebKit backend.
#include "app/run.hpp"
#include "desktop/launcher_entry.hpp"
#include "shell/gtk.hpp"
#include "tamo_push/macos.hpp"

int main() {
  tamo_push::macos::Platform push;
  push.dock = std::make_shared<platform::desktop::LauncherEntry>();
  tamo_push::macos::install_platform(std::move(push));
  tamo_app_lib::run(shell::gtk::make_backend());
}
