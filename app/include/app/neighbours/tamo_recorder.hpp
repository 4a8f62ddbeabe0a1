// The recorder plugin "tamo-recorder", as far as the application shell uses it.
#pragma once

#include <string_view>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace tamo_recorder {

shell::Plugin init();
// A capture is running (recording or paused).
bool is_recording();
// Ends the running capture as interrupted with the reason "quit"; returns when done.
void interrupt_for_quit();
// Stops the running recording when `token` is its activity token.
void stop_from_activity(const shell::AppHandle& app, std::string_view token);

}  // namespace tamo_recorder
