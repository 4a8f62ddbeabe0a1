// Menu entries: the application menu, the entry opener and the desktop actions that stand
// in for the dock menu.
//
// The menu bar is rebuilt as a whole on every change it shows (the status-item choice,
// the auto-install choice, the shown update stage); the install line and its separator
// are always built, hidden while no update is ready, so a rebuild keeps the shape and an
// open menu stays open. Linux has no system Services menu: it is left out together with
// one of the two separators around it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace tamo_app_lib::entries {

using Opener = std::function<void(std::string_view id)>;

// The whole menu bar, labelled in the preferred language. Main thread (the tab lines
// read the window's tab state there).
std::expected<shell::Menu, shell::Error> mac_menu(const shell::AppHandle& app);
// Opens a menu entry through the installed opener, or keeps it as the one pending entry
// until an opener is installed. Ids without an entry path are ignored. Any thread.
void open_entry(std::string_view id);
// Installs the opener once for the process (later calls keep the first) and replays the
// pending entry.
void set_opener(Opener opener);
// The dock menu. Linux has no dock: its two entries are the desktop file's actions.
void install_dock_menu();
// The preferred languages the native side goes by, most preferred first; German ("de")
// when the system names none. The web views tell pages the same. Any thread.
std::vector<std::string> native_languages();
// German when the first of native_languages() starts with "de" (so also when the system
// names none). Asked afresh at every call; any thread.
bool preferred_german();

// The label of the install line: "Install update {v} …" / "Update auf {v} installieren …".
std::string install_label(bool german, std::string_view version);

}  // namespace tamo_app_lib::entries
