// The web application's own tabs, mirrored in the Window menu: the contract with the
// page's tab object window.__tamoTabs, the state it reports, the scripts that act on
// it, and the menu lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tamo_navigation::tabs {

// Evaluated in the page; its answer goes to parse_state().
inline constexpr std::string_view STATE_SCRIPT =
    "(function (t) { try { if (!t || typeof t.anzahl !== 'function') return null; var l = typeof "
    "t.titel === 'function' ? (t.titel() || []) : []; return JSON.stringify({ n: Number(t.anzahl()) "
    "|| 0, a: typeof t.aktiv === 'function' ? (Number(t.aktiv()) || 0) : 0, t: "
    "Array.prototype.map.call(l, function (x) { return String((x && x.titel) || ''); }) }); } catch "
    "(e) { return null; } })(window.__tamoTabs)";

inline constexpr std::size_t MAX_TABS = 1000;

struct TabState {
  std::vector<std::string> titles;  // as the page gave them
  std::size_t count = 0;            // at most MAX_TABS
  std::size_t active = 0;

  bool operator==(const TabState&) const = default;
};

enum class CommandKind : std::uint8_t { Next, Previous, New, Close, Show };

struct Command {
  CommandKind kind = CommandKind::Next;
  unsigned tab = 0;  // Show: 1 to 8, or 9 for the last tab

  bool operator==(const Command&) const = default;
};

struct Separator {
  bool operator==(const Separator&) const = default;
};

struct Item {
  std::string label;
  std::string id;
  std::string accelerator;
  bool hidden = false;

  bool operator==(const Item&) const = default;
};

using Line = std::variant<Separator, Item>;

// Reads the state script's answer (also when it arrives wrapped in a JSON string).
std::optional<TabState> parse_state(std::string_view text);

// A title fit for a menu line: controls become spaces, white space runs collapse, at
// most 40 characters (longer ones end in "…").
std::string clean_title(std::string_view title);

// Label and visibility of the line for tab n (1 to 8), or of the last tab (n = 9).
std::pair<std::string, bool> show_line(unsigned n, const std::optional<TabState>& state, bool german);

// The 19 lines of the Window menu's tab section.
std::vector<Line> lines(bool german, const std::optional<TabState>& state);

// The command of a menu item id; nothing for ids that are not tab lines.
std::optional<Command> command(std::string_view id);

// A script that runs the command on the page's tab object.
std::string script(const Command& command);

}  // namespace tamo_navigation::tabs
