/*
 * Connects the hooks of Services to the modules that do the work, so that callers such as the
 * navigation code reach them through services() and need not include them. default_services fills
 * a table of forwarding functions, and services() keeps one such table for the process.
 */
#include "app/services.hpp"

#include "app/entries.hpp"
#include "app/locale.hpp"
#include "app/statusitem.hpp"
#include "app/tabs.hpp"
#include "app/update_ui.hpp"
#include "app/updates/updates.hpp"
#include "engine/platform.hpp"
#include "tamo_auth/tamo_auth.hpp"
#include "tamo_push/macos.hpp"
#include "tamo_recorder/tamo_recorder.hpp"

namespace tamo_app_lib {

// The functions capture nothing, so building the table calls into no module; each module is
// reached when its hook is called.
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
  // The handle is ignored because the macOS call does without one; done is moved along with the
  // texts.
  s.post_local = [](const shell::AppHandle&, const std::string& id, const std::string& title, const std::string& body,
                    const std::string& target, std::function<void(bool)> done) {
    tamo_push::macos::post_local(id, title, body, target, std::move(done));
  };
  s.on_did_wake = [](std::function<void()> block) {
    // Without a platform or its workspace the block is dropped and will not be called.
    if (auto p = macos::platform(); p && p->workspace) (void)p->workspace->add_did_wake_observer(std::move(block));
  };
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

// Built on the first call, which C++ guards against concurrent callers. The reference is writable,
// so a replaced hook takes effect for later calls, but no lock covers such a write: make it before
// other threads use the table.
Services& services() {
  static Services s = default_services();
  return s;
}

}  // namespace tamo_app_lib
