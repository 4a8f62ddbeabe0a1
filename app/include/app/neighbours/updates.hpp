// Update checks, their schedule and preferences, and the update popover.
#pragma once

#include <optional>
#include <string_view>

#include "shell/app.hpp"

namespace tamo_app_lib::updates {

// The application handle kept by the update subsystem (updates::APP): empty until the
// first schedule() or check(), then unchanged.
std::optional<shell::AppHandle> APP();

// True for the two update items of the menus.
bool menu_event(const shell::AppHandle& app, std::string_view id);
// One update check to its end; run as a task on the shell's runtime.
void check(shell::AppHandle app, bool manual);
// Installs a downloaded update at quit when the preferences allow it.
void install_on_quit();
// Starts the check loop.
void schedule(shell::AppHandle app);

}  // namespace tamo_app_lib::updates

namespace tamo_app_lib::update_ui {

// Brings window "main" forward and opens the update popover when an update is known.
void open_popover_soon(const shell::AppHandle& app);

}  // namespace tamo_app_lib::update_ui
