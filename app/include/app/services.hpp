// The services of neighbouring modules that the navigation glue, the event handlers and
// the quit guard call. The table is bound to those modules; tests put stand-ins in it
// before they start an application and restore it afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace tamo_app_lib {

struct Services {
  // Window tabs.
  std::function<bool(const shell::AppHandle&, std::string_view)> tabs_menu_event;
  std::function<void(const shell::AppHandle&)> tabs_refresh;
  // Status item.
  std::function<bool(const shell::AppHandle&, std::string_view)> statusitem_menu_event;
  // Updates: menu items, one check (run as a task), installation at quit, the kept handle.
  std::function<bool(const shell::AppHandle&, std::string_view)> updates_menu_event;
  std::function<void(shell::AppHandle, bool manual)> updates_check;
  std::function<void()> install_on_quit;
  std::function<std::optional<shell::AppHandle>()> updates_app;
  std::function<void(const shell::AppHandle&)> open_popover_soon;
  // Posts a local notification whose tap hands `target` to the tap handler; done(posted)
  // is called once, on any thread.
  std::function<void(const shell::AppHandle&, const std::string& id, const std::string& title,
                     const std::string& body, const std::string& target, std::function<void(bool)> done)>
      post_local;
  // Registers a block for the session's wake from sleep (the workspace's did-wake notice);
  // none while no workspace backend is installed.
  std::function<void(std::function<void()>)> on_did_wake;
  // Menu entries.
  std::function<void(std::string_view)> open_entry;
  // Recorder.
  std::function<bool()> is_recording;
  std::function<void()> interrupt_for_quit;
  std::function<void(const shell::AppHandle&, std::string_view token)> stop_from_activity;
  // Sign-in.
  std::function<bool(const shell::AppHandle&, std::string_view link)> deliver_callback;
  // The user's preferred languages, most preferred first ("de-DE", "en").
  std::function<std::vector<std::string>()> preferred_languages;
};

// The table bound to the real modules.
Services default_services();
// The table in force.
Services& services();

}  // namespace tamo_app_lib
