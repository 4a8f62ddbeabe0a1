// The plugin "tamo-keyboard".
#pragma once

#include "shell/plugin.hpp"

namespace tamo_keyboard {

shell::Plugin init();

}  // namespace tamo_keyboard
