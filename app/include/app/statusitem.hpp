// The status item "tamo": the product mark (outlined, filled while recording, with a dot
// while an update is ready), a tooltip, and a menu of quick entries, the update controls,
// its own switch and Quit. The choice to show it lives in "menuleiste.json"; a watcher
// thread redraws it when the recording state or the update readiness changes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/desktop.hpp"
#include "shell/menu.hpp"

namespace tamo_app_lib::statusitem {

inline constexpr std::string_view ID = "tamo";

// The handle kept by init(); empty before.
std::optional<shell::AppHandle> APP();

void init(const shell::AppHandle& app);
// Creates, updates or removes the item. Main thread.
void update(const shell::AppHandle& app);
// The stored choice; true when it cannot be read or before init().
bool visible();
std::optional<std::filesystem::path> prefs_path();
// True when the id is one of the status item's own.
bool menu_event(const shell::AppHandle& app, std::string_view id);
// The image: 58 x 36 RGBA.
shell::StatusItemIcon icon(bool recording, bool update_ready);
// Rows 1 to 12 of the status menu.
std::expected<std::vector<shell::MenuItem>, shell::Error> tamo_items(const shell::AppHandle& app, bool german);
// The whole status menu.
std::vector<shell::MenuItem> menu_items(const shell::AppHandle& app, bool german);

// The watcher's step: whether the shown pair differs from the current one (main thread
// posts an update then).
struct Shown {
  bool recording = false;
  bool ready = false;
  bool operator==(const Shown&) const = default;
};
std::optional<Shown> shown();
// The watcher's decision for one tick.
bool watcher_should_update(bool visible, std::optional<Shown> shown, Shown now);

}  // namespace tamo_app_lib::statusitem
