// The web application's tabs, mirrored in the Window menu.
#pragma once

#include <string_view>

#include "shell/app.hpp"

namespace tamo_app_lib::tabs {

void init(const shell::AppHandle& app);
void refresh(const shell::AppHandle& app);
// True when the id belongs to the window tabs (and was handled).
bool menu_event(const shell::AppHandle& app, std::string_view id);

}  // namespace tamo_app_lib::tabs
