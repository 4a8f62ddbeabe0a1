/*
 * Builds menu descriptions as plain values, checks them and looks items up in them. Each small
 * builder fills one MenuItem, and submenus hold their children in a vector, so a menu is a tree
 * without shared nodes. validate() walks that tree and runs parse_accelerator() on the shortcuts
 * it meets, while find() walks it by id. Nothing is kept between calls; failures come back as an
 * Error whose text names the entry or shortcut at fault.
 */
#include "shell/menu.hpp"

#include <cctype>

#include "base/text.hpp"

namespace shell {

// The views point at string literals, so a caller may keep them for the life of the process.
std::string_view standard_item_name(StandardItem item) {
  switch (item) {
    case StandardItem::About: return "about";
    case StandardItem::Services: return "services";
    case StandardItem::Hide: return "hide";
    case StandardItem::HideOthers: return "hide-others";
    case StandardItem::ShowAll: return "show-all";
    case StandardItem::Quit: return "quit";
    case StandardItem::Undo: return "undo";
    case StandardItem::Redo: return "redo";
    case StandardItem::Cut: return "cut";
    case StandardItem::Copy: return "copy";
    case StandardItem::Paste: return "paste";
    case StandardItem::SelectAll: return "select-all";
    case StandardItem::Fullscreen: return "fullscreen";
    case StandardItem::Minimize: return "minimize";
    case StandardItem::Zoom: return "zoom";
    case StandardItem::CloseWindow: return "close-window";
  }
  return "unknown";
}

namespace menu {

MenuItem item(std::string id, std::string text, std::optional<std::string> accelerator, bool enabled) {
  MenuItem m;
  m.kind = MenuItem::Kind::Item;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  m.enabled = enabled;
  return m;
}

// Goes through item() and then overrides the kind, so a change made there reaches check items too.
MenuItem check(std::string id, std::string text, bool checked, std::optional<std::string> accelerator,
               bool enabled) {
  MenuItem m = item(std::move(id), std::move(text), std::move(accelerator), enabled);
  m.kind = MenuItem::Kind::Check;
  m.checked = checked;
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  return m;
}

// The id may be empty, since validate() asks for one on Item and Check entries alone; with an id,
// find() can return the submenu itself.
MenuItem submenu(std::string text, std::vector<MenuItem> children, std::string id) {
  MenuItem m;
  m.kind = MenuItem::Kind::Submenu;
  m.text = std::move(text);
  m.children = std::move(children);
  m.id = std::move(id);
  return m;
}

MenuItem standard(StandardItem which, std::string text) {
  MenuItem m;
  m.kind = MenuItem::Kind::Standard;
  m.standard = which;
  m.text = std::move(text);
  return m;
}

// Reads modifiers joined by "+" with the key last, in any letter case: "Ctrl+Shift+a" gives ctrl,
// shift and the key "A".
std::expected<Accelerator, Error> parse_accelerator(std::string_view text) {
  auto fail = [&](std::string why) {
    return std::unexpected(Error{"accelerator \"" + std::string(text) + "\": " + why});
  };
  if (text.empty()) return fail("empty");
  Accelerator a;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // "+" as the key itself: "Ctrl++" -> ["Ctrl", "+"]
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "+" closes a part when that part has at least one character. In "Ctrl++" the one at index
    // 4 closes "Ctrl" and moves start to 5; the one at index 5 equals start and stays as the key.
    if (text[i] == '+' && i > start) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Text ending in a separator, such as "Ctrl+", leaves start at 5, the length of the text.
  if (start >= text.size()) return fail("no key");
  parts.push_back(text.substr(start));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = base::ascii_lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") {
      a.ctrl = true;
    } else if (m == "cmd" || m == "command" || m == "super" || m == "meta") {
      a.super = true;
    } else if (m == "shift") {
      a.shift = true;
    } else if (m == "alt" || m == "option") {
      a.alt = true;
    } else {
      return fail("unknown modifier \"" + std::string(parts[i]) + "\"");
    }
  }
  std::string key(parts.back());
  std::string lower = base::ascii_lower(key);
  static const char* named[] = {"enter", "return", "tab", "space", "backspace", "delete", "escape", "esc",
                                "up", "down", "left", "right", "home", "end", "pageup", "pagedown",
                                "insert", "plus"};
  // A lone space is refused; it has to be spelled "space".
  bool ok = key.size() == 1 && std::isprint(static_cast<unsigned char>(key[0])) && key[0] != ' ';
  for (const char* n : named) ok = ok || lower == n;
  // The length limit leaves at most two digits, so std::stoi cannot overflow: "F12" gives 12 and
  // passes, "F25" falls outside the range.
  if (!ok && lower.size() >= 2 && lower[0] == 'f') {
    bool digits = lower.size() <= 3;
    for (std::size_t i = 1; i < lower.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(lower[i]));
    if (digits) {
      int n = std::stoi(lower.substr(1));
      ok = n >= 1 && n <= 24;
    }
  }
  if (!ok) return fail("unknown key \"" + key + "\"");
  std::string up;
  for (char c : key) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Aliases are upper-cased but not merged: "Esc" yields "ESC" and "Escape" yields "ESCAPE", so a
  // reader of the key must know both.
  a.key = up;
  return a;
}

namespace {
std::expected<void, Error> validate_items(const std::vector<MenuItem>& items) {
  for (const auto& it : items) {
    switch (it.kind) {
      case MenuItem::Kind::Item:
      case MenuItem::Kind::Check:
        if (it.id.empty()) return std::unexpected(Error{"menu item \"" + it.text + "\" has no id"});
        break;
      case MenuItem::Kind::Submenu:
        if (auto r = validate_items(it.children); !r) return r;
        break;
      case MenuItem::Kind::Separator:
      case MenuItem::Kind::Standard:
        break;
    }
    // Placed after the switch so that a shortcut is checked on an entry of any kind, submenus
    // included.
    if (it.accelerator) {
      if (auto a = parse_accelerator(*it.accelerator); !a) return std::unexpected(a.error());
    }
  }
  return {};
}

// Searches depth first: where an id occurs twice the earlier entry wins, and a submenu comes
// before its children. The pointer leads into the caller's vectors and dangles once they change or
// go.
const MenuItem* find_in(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& it : items) {
    // An empty id means the entry has none, so a search for "" finds nothing.
    if (!it.id.empty() && it.id == id) return &it;
    if (it.kind == MenuItem::Kind::Submenu) {
      if (auto* f = find_in(it.children, id)) return f;
    }
  }
  return nullptr;
}
}  // namespace

// The top row may hold submenus only, while deeper entries may be of any kind. A menu without
// entries passes.
std::expected<void, Error> validate(const Menu& m) {
  for (const auto& top : m.items) {
    if (top.kind != MenuItem::Kind::Submenu) {
      return std::unexpected(Error{"menu bar entry \"" + top.text + "\" is not a submenu"});
    }
  }
  return validate_items(m.items);
}

const MenuItem* find(const Menu& m, std::string_view id) { return find_in(m.items, id); }

}  // namespace menu
}  // namespace shell
