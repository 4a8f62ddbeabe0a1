// The tab driver: mirrors the web application's tabs (window.__tamoTabs) in the Window
// menu and carries out the tab items' commands in the page of window "main".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "navigation/tabs.hpp"
#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace tamo_app_lib::tabs {

void init(const shell::AppHandle& app);
void refresh(const shell::AppHandle& app);
// True when the id belongs to the window tabs (and was handled).
bool menu_event(const shell::AppHandle& app, std::string_view id);

// Answers true when the page has a tab object with `schliessen` and was asked to close
// its tab, else false.
inline constexpr std::string_view CLOSE_SCRIPT =
    "(function (t) { if (!t || typeof t.schliessen !== 'function') return false; try { t.schliessen(); } catch (e) "
    "{} return true; })(window.__tamoTabs)";

// How long a command is given to act in the page before its state is read again.
inline constexpr std::chrono::milliseconds REFRESH_DELAY{400};

// The last state read from the page.
struct StateSlot {
  std::mutex mu;
  std::optional<tamo_navigation::tabs::TabState> state;
};
extern StateSlot STATE;

// A copy of the last state.
std::optional<tamo_navigation::tabs::TabState> state();

// The hook set once by init(): refreshes with the application's handle.
bool run_refresh_hook();

// Reads the state again after REFRESH_DELAY, on a short-lived thread of its own.
void refresh_soon(const shell::AppHandle& app);

// Appends a separator and the tab lines to the Window submenu.
std::expected<void, shell::Error> append_to(const shell::AppHandle& app, shell::MenuItem& submenu, bool german);

// Modifier bits of a shortcut, as the menu compares them.
enum Modifier : std::uint32_t {
  SHIFT = 1u << 17,
  CONTROL = 1u << 18,
  OPTION = 1u << 19,
  COMMAND = 1u << 20,
};
// The key and modifiers of an accelerator text ("CmdOrCtrl+T" -> "t" with COMMAND).
std::pair<std::string, std::uint32_t> key_of(std::string_view accelerator);

// The accelerator in the shell's menu syntax, which names the arrow keys "Left" and
// "Right" ("CmdOrCtrl+Alt+ArrowRight" -> "CmdOrCtrl+Alt+Right").
std::string shell_accelerator(std::string_view accelerator);

// Brings the Window menu's tab items in line with the last state: their labels follow
// the page's tab titles, and the lines without a tab are hidden (their shortcuts stay).
// Main thread only; a menu without a Window menu is left alone.
void apply(const shell::AppHandle& app);

// Whether window "main" is in front: it has the keyboard focus (main thread only).
bool main_in_front(const shell::AppHandle& app);
void close_main(const shell::AppHandle& app);
// Closes the window that has the keyboard focus, if any (main thread only).
void close_key_window(const shell::AppHandle& app);

}  // namespace tamo_app_lib::tabs
