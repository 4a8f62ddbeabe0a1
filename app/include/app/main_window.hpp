// Window "main": the only window, on the start page of the embedded assets, with the
// program's user agent, its navigation, page-load, download and new-window handlers,
// and the frame guard in front of its web view's navigation delegate.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace tamo_app_lib::main_window {

inline constexpr std::string_view TITLE = "Tamo";
inline constexpr shell::Size INNER_SIZE{1280, 860};
inline constexpr shell::Size MIN_INNER_SIZE{900, 600};

// Builds window "main" on `start_page` (a path of the embedded assets).
std::expected<void, shell::Error> open(const shell::AppHandle& app, const std::string& start_page);

// The window's options and handlers; an error when no user agent can be formed.
std::expected<shell::WindowOptions, shell::Error> options(const shell::AppHandle& app, const std::string& start_page);

}  // namespace tamo_app_lib::main_window
