// The sign-in plugin "tamo-auth".
#pragma once

#include <string_view>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace tamo_auth {

using OpenInBrowser = void (*)(const shell::AppHandle& app, std::string_view url);

shell::Plugin init(OpenInBrowser open_in_browser);
// Hands a sign-in callback link to the waiting sign-in; false when none waits.
bool deliver_callback(const shell::AppHandle& app, std::string_view link);

}  // namespace tamo_auth
