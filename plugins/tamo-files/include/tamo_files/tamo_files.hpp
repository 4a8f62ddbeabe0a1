// The plugin "tamo-files": registered under its name, with no commands of its own.
#pragma once

#include "shell/plugin.hpp"

namespace tamo_files {

shell::Plugin init();

}  // namespace tamo_files
