// The process entry: the application on the GTK/WebKit backend, over the real
// operating-system backends.
#include "app/backends.hpp"
#include "app/run.hpp"
#include "shell/gtk.hpp"

int main() {
  tamo_app_lib::install_backends();
  tamo_app_lib::run(shell::gtk::make_backend());
}
