// The push plugin "tamo-push".
#pragma once

#include <string_view>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace tamo_push {

using OnTap = void (*)(const shell::AppHandle& app, std::string_view target);

shell::Plugin init(OnTap on_tap);

}  // namespace tamo_push
