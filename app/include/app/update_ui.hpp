// The update interface of window "main": the capsule at the end of its header bar, which
// shows the stage of a known update, and the popover under it. All texts are German. The
// refresh that redraws the capsule also rebuilds the application menu and the status
// item when the shown stage changes. Everything here runs on the main thread except
// open_popover_soon.
#pragma once

#include <functional>
#include <string>

#include "app/updates/updates.hpp"
#include "shell/app.hpp"
#include "shell/desktop.hpp"

namespace tamo_app_lib::update_ui {

// Installs the wake and activation observers and the popover's click handler. Once.
void observe(const shell::AppHandle& app);
void refresh(const shell::AppHandle& app);
// Any thread: brings "main" forward, refreshes and opens the popover.
void open_popover_soon(const shell::AppHandle& app);
void show_popover(const shell::AppHandle& app);
// The popover's and the capsule's clicks ("capsule", "restart", "later", "installer",
// "finder", "auto" with the checkbox's state).
void on_action(const shell::AppHandle& app, const std::string& action, bool checked);

// The capsule for a view: hidden without an update.
shell::Capsule capsule_for(const updates::View& v);

// What the layout asks of the toolkit: a label's fitting height at a width, a button's
// fitting width.
struct Measure {
  std::function<double(const std::string& text, bool bold, double size, double width)> label_height;
  std::function<double(const std::string& text)> button_width;
};
inline constexpr double LABEL_WIDTH = 308;
// The popover's content for a view (stage above NoUpdate), frames from the top.
shell::Popover popover_for(const updates::View& v, const Measure& m);
// The status line's text, or empty when there is none.
std::string status_text(const updates::View& v);

}  // namespace tamo_app_lib::update_ui
