// Stand-in for the updates module until it lands: it keeps the application handle, claims
// its two menu ids, never finds an update and installs nothing.
#include <mutex>

#include "app/nav.hpp"
#include "app/neighbours/updates.hpp"

namespace tamo_app_lib::updates {

namespace {
std::mutex g_mu;
std::optional<shell::AppHandle> g_app;

void keep(const shell::AppHandle& app) {
  std::lock_guard lk(g_mu);
  if (!g_app) g_app = app;
}
}  // namespace

std::optional<shell::AppHandle> APP() {
  std::lock_guard lk(g_mu);
  return g_app;
}

bool menu_event(const shell::AppHandle&, std::string_view id) {
  return id == "update-automatisch" || id == "update-installieren";
}

void check(shell::AppHandle app, bool) { keep(app); }
void install_on_quit() {}
void schedule(shell::AppHandle app) { keep(app); }

}  // namespace tamo_app_lib::updates

namespace tamo_app_lib::update_ui {

void open_popover_soon(const shell::AppHandle& app) {
  shell::AppHandle handle = app;
  (void)app.run_on_main_thread([handle] {
    if (auto w = handle.get_window(MAIN_WINDOW)) {
      (void)w->unminimize();
      (void)w->show();
      (void)w->set_focus();
    }
  });
}

}  // namespace tamo_app_lib::update_ui
