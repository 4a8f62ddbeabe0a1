#include "app/services.hpp"

#include "app/neighbours/entries.hpp"
#include "app/neighbours/locale.hpp"
#include "app/neighbours/statusitem.hpp"
#include "app/neighbours/tabs.hpp"
#include "app/neighbours/updates.hpp"
#include "tamo_auth/tamo_auth.hpp"
#include "tamo_recorder/tamo_recorder.hpp"

namespace tamo_app_lib {

Services default_services() {
  Services s;
  s.tabs_menu_event = [](const shell::AppHandle& app, std::string_view id) { return tabs::menu_event(app, id); };
  s.tabs_refresh = [](const shell::AppHandle& app) { tabs::refresh(app); };
  s.statusitem_menu_event = [](const shell::AppHandle& app, std::string_view id) {
    return statusitem::menu_event(app, id);
  };
  s.updates_menu_event = [](const shell::AppHandle& app, std::string_view id) {
    return updates::menu_event(app, id);
  };
  s.updates_check = [](shell::AppHandle app, bool manual) { updates::check(std::move(app), manual); };
  s.install_on_quit = [] { updates::install_on_quit(); };
  s.updates_app = [] { return updates::APP(); };
  s.open_popover_soon = [](const shell::AppHandle& app) { update_ui::open_popover_soon(app); };
  s.open_entry = [](std::string_view id) { entries::open_entry(id); };
  s.is_recording = [] { return tamo_recorder::is_recording(); };
  s.interrupt_for_quit = [] { tamo_recorder::interrupt_for_quit(); };
  s.stop_from_activity = [](const shell::AppHandle& app, std::string_view token) {
    tamo_recorder::stop_from_activity(app, token);
  };
  s.deliver_callback = [](const shell::AppHandle& app, std::string_view link) {
    return tamo_auth::deliver_callback(app, link);
  };
  s.preferred_languages = [] { return locale::preferred_languages(); };
  return s;
}

Services& services() {
  static Services s = default_services();
  return s;
}

}  // namespace tamo_app_lib
