// The application menu model: a menu bar of submenus holding items with ids and
// accelerators, check items, separators and the system's standard items. A menu is a
// plain value; AppHandle::set_menu installs it (main thread) and the backend renders
// it. Choosing an item with an id sends a MenuEvent with that id to the menu-event
// handlers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"

namespace shell {

// Items whose behaviour the shell provides itself.
enum class StandardItem : std::uint8_t {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,        // asks the application to quit (terminate guard, then the exit request)
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Zoom,
  CloseWindow,
};

std::string_view standard_item_name(StandardItem item);

struct MenuItem {
  enum class Kind : std::uint8_t { Item, Check, Separator, Submenu, Standard };

  Kind kind = Kind::Item;
  std::string id;                          // Item, Check (Submenu: optional)
  std::string text;                        // label; Standard: empty means the system's
  std::optional<std::string> accelerator;  // "CmdOrCtrl+Shift+R" and the like
  bool enabled = true;
  bool checked = false;                    // Check only
  bool hidden = false;                     // Item, Check, Separator: not shown; an accelerator still works
  StandardItem standard = StandardItem::About;  // Standard only
  std::vector<MenuItem> children;          // Submenu only
};

// The menu bar: its top-level entries are submenus.
struct Menu {
  std::vector<MenuItem> items;
};

namespace menu {

MenuItem item(std::string id, std::string text, std::optional<std::string> accelerator = std::nullopt,
              bool enabled = true);
MenuItem check(std::string id, std::string text, bool checked,
               std::optional<std::string> accelerator = std::nullopt, bool enabled = true);
MenuItem separator();
MenuItem submenu(std::string text, std::vector<MenuItem> children, std::string id = {});
MenuItem standard(StandardItem item, std::string text = {});

// A parsed accelerator. "CmdOrCtrl" is Ctrl on Linux. Key is the key's name as written
// upper-cased for letters ("R", ",", "F5", "ENTER").
struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;
};

// Parses "Modifier+...+Key". Modifiers (any case): CmdOrCtrl, CommandOrControl, Cmd,
// Command, Super, Meta, Ctrl, Control, Shift, Alt, Option. Errors: empty text, an
// unknown modifier, no key, or more than one key.
std::expected<Accelerator, Error> parse_accelerator(std::string_view text);

// Checks a menu before it is installed: every top-level entry is a submenu; Item and
// Check have a non-empty id; accelerators parse.
std::expected<void, Error> validate(const Menu& m);

// The item with that id (depth first), or null.
const MenuItem* find(const Menu& m, std::string_view id);

}  // namespace menu
}  // namespace shell
