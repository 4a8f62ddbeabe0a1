// The meeting service's start.
#pragma once

#include "shell/app.hpp"

namespace tamo_app_lib::service::app {

void init(const shell::AppHandle& app);

}  // namespace tamo_app_lib::service::app
