// The process entry: the application on the GTK/WebKit backend.
#include "app/run.hpp"
#include "shell/gtk.hpp"

int main() { tamo_app_lib::run(shell::gtk::make_backend()); }
