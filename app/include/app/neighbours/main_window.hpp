// Window "main": its web view on the start page with the user agent and the navigation,
// page-load, download and new-window handlers.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace tamo_app_lib::main_window {

// Builds window "main" on `start_page` (a path of the embedded assets).
std::expected<void, shell::Error> open(const shell::AppHandle& app, const std::string& start_page);

}  // namespace tamo_app_lib::main_window
