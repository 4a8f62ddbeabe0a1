// The platform word of the application. The program is made for macOS and keeps that
// word on every platform it is built for: the web application and the user agent read it.
#pragma once

#include <string_view>

namespace tamo_app_lib::platform {

inline constexpr std::string_view PLATFORM = "macos";

}  // namespace tamo_app_lib::platform
