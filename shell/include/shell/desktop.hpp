// The desktop's native pieces beside the menu bar: a capsule button at the end of a
// window's title bar with a popover under it, the status item (a tray icon with a menu),
// and the About dialog.
//
// The capsule lives in a header bar that a window gets at creation when its options ask
// for one (WindowOptions::header_bar); it is hidden until set. The popover's content is
// placed by the program: elements with frames in points, y growing downwards, inside a
// content of the given size. A click on a popover element with an action comes back to
// the popover-action handlers as (action, checked), checked being a checkbox's new state.
//
// A status item is identified by its id; its menu's items send their ids to the
// menu-event handlers, as the application menu's do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/menu.hpp"

namespace shell {

struct Capsule {
  bool visible = false;
  std::string label;
  std::string icon;  // a themed icon name
  std::string tooltip;
  bool progress_visible = false;  // the 16 px progress ring
  double progress = 0;            // 0..1
};

enum class TextColour : std::uint8_t { Default, Secondary, Warning };

struct Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Frame&) const = default;
};

struct PopoverElement {
  enum class Kind : std::uint8_t { Label, Checkbox, Button };
  Kind kind = Kind::Label;
  std::string text;
  Frame frame;
  bool bold = false;
  double size = 12;  // font size in points
  TextColour colour = TextColour::Default;
  bool enabled = true;
  bool checked = false;     // Checkbox
  bool is_default = false;  // Button: activated by Return
  std::string action;       // Checkbox, Button
};

struct Popover {
  double width = 0;
  double height = 0;
  std::vector<PopoverElement> elements;  // in the order they are added
};

struct StatusItemIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top
  bool template_image = true;      // tinted by the panel on systems that do
};

struct StatusItem {
  std::string id;
  StatusItemIcon icon;
  std::string tooltip;
  std::optional<std::string> title;  // none: no text beside the icon
  Menu menu;                         // one submenu's worth: its items are the item's menu
  bool menu_on_left_click = true;
};

struct AboutInfo {
  std::string title;  // the dialog's title ("About Tamo" or its translation)
  std::string product_name;
  std::string version;
};

}  // namespace shell
