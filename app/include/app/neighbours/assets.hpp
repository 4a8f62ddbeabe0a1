// The embedded assets: the start page "/index.html" and the icon "/app-icon.svg".
#pragma once

#include "shell/assets.hpp"

namespace tamo_app_lib::assets {

shell::AssetResolver resolver();

}  // namespace tamo_app_lib::assets
