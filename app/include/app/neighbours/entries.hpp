// Menu entries: the application menu, the entry opener and the dock menu.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace tamo_app_lib::entries {

using Opener = std::function<void(std::string_view id)>;

// The whole menu bar, labelled in the preferred language.
std::expected<shell::Menu, shell::Error> mac_menu(const shell::AppHandle& app);
// Opens a menu entry through the installed opener, or keeps it as the one pending entry
// until an opener is installed. Ids without an entry path are ignored.
void open_entry(std::string_view id);
// Installs the opener once for the process (later calls keep the first) and replays the
// pending entry.
void set_opener(Opener opener);
// The dock menu. Linux has no dock: nothing to install.
void install_dock_menu();
// German when the first preferred language starts with "de", or when there is none.
bool preferred_german();

}  // namespace tamo_app_lib::entries
