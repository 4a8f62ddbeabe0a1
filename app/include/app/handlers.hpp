// The main-thread handlers for menu, window and run events, the second-launch callback,
// and the quit guard that protects a running recording.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace tamo_app_lib {

inline constexpr std::string_view CHECK_FOR_UPDATES_ID = "nach-updates-suchen";

// Menu events: tabs, status item, updates, a manual update check, else the entry opener.
void on_menu_event(shell::AppHandle& app, const shell::MenuEvent& event);
// Window events of window "main": a close request hides it, focus changes remember the
// page or refresh the tabs.
void on_window_event(shell::Window& window, const shell::WindowEvent& event);
// Run events: a quit request remembers the page, a reopen brings "main" forward.
void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);
// A later launch of the application: brings "main" forward; its arguments are not used.
void on_second_launch(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

namespace install_quit_guard {

// German when the first preferred language starts with "de", or when there is none.
bool german(const std::vector<std::string>& preferred_languages);
// The alert asking whether to quit during a recording.
shell::Alert quit_alert(bool german);
// The answer to a quit request. One from the session's end signal asks nothing: a
// recording is interrupted as the alert's "Quit" would, and the application ends.
shell::TerminateReply should_terminate(const shell::AppHandle& app,
                                       shell::QuitSource source = shell::QuitSource::User);
// Installs the guard on the application, on the main thread only, unless one is
// installed already. Returns whether it was installed.
bool install(const shell::AppHandle& app);

}  // namespace install_quit_guard

}  // namespace tamo_app_lib
