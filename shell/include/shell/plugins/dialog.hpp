// Message dialogs, for native code (no page commands).
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "shell/app.hpp"
#include "shell/dialog.hpp"

namespace shell::dialog {

inline constexpr std::string_view kPluginName = "dialog";

Plugin init();

// Shows a message dialog from any thread; `done` (may be empty) gets the answer on the
// main thread. Error when the plugin is not registered or the loop has ended.
std::expected<void, Error> message(const AppHandle& app, MessageDialog dialog,
                                   std::function<void(DialogAnswer)> done = nullptr);

// Shows a message dialog and waits for the answer. Not on the main thread.
std::expected<DialogAnswer, Error> blocking_message(const AppHandle& app, MessageDialog dialog);

}  // namespace shell::dialog
