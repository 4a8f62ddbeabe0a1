// The internal plugin "tamo-app".
#pragma once

#include "shell/plugin.hpp"

namespace tamo_app_lib::tamo_app {

shell::Plugin init();

}  // namespace tamo_app_lib::tamo_app
