// The setup routine: runs once on the main thread when the event loop is ready.
#pragma once

#include <expected>

#include "shell/app.hpp"

namespace tamo_app_lib {

std::expected<void, shell::Error> setup(shell::AppHandle& app);

// The start page relative to the embedded assets, from the settings' start path and the
// remembered last page.
std::string choose_start_page(const shell::AppHandle& app);

}  // namespace tamo_app_lib
