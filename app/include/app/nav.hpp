// Navigation state and glue: carries targets from menu entries, deep links and
// notification taps into the web application in window "main" (also when they arrive
// before it has loaded), opens outside URLs with the system and remembers the page the
// user is on. Every function absorbs its failures.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace tamo_app_lib {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view UPDATE_TARGET = "revuriz://update";

// Managed state of the shell, registered by the setup routine.
struct NavState {
  // The latest target (an app path) waiting for the web application's first load.
  std::mutex mu;
  std::optional<std::string> pending;
  // A page of the web application has finished loading at least once; never goes back.
  std::atomic<bool> loaded{false};
};

// The pending target (a copy), for inspection.
std::optional<std::string> pending_target(NavState& state);

// Navigates window "main" to an app path inside the web application, or keeps the path
// as the pending target until the web application has loaded. Main thread.
void navigate(const shell::AppHandle& app, std::string_view path);
// A page of the web application finished loading: applies the pending target unless
// the page already shows it. Main thread.
void tamo_loaded(const shell::AppHandle& app, std::string_view loaded_url);
// Remembers the web application's current page as the last page (or forgets it for a
// page that must not be remembered). Main thread.
void remember_page(const shell::AppHandle& app);
// Shows the application and brings window "main" forward. Main thread.
void show_main(const shell::AppHandle& app);
// Hands a URL to the system's default handler through the opener plugin. Any thread.
void open_external(const shell::AppHandle& app, std::string_view url);
// A link of the scheme "revuriz". Main thread.
void handle_deep_link(const shell::AppHandle& app, std::string_view link);
// A tapped notification's target. Main thread.
void push_tap(const shell::AppHandle& app, std::string_view target);

// The host of a URL, whatever its scheme or port; none when it does not parse or has none.
std::optional<std::string> url_host(std::string_view url);
// Whether the URL's host is the web application's host (any scheme, any port).
bool on_app_host(std::string_view url);

}  // namespace tamo_app_lib
