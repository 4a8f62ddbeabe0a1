// The menu-bar status item.
#pragma once

#include <string_view>

#include "shell/app.hpp"

namespace tamo_app_lib::statusitem {

void init(const shell::AppHandle& app);
// True when the id is one of the status item's own.
bool menu_event(const shell::AppHandle& app, std::string_view id);

}  // namespace tamo_app_lib::statusitem
