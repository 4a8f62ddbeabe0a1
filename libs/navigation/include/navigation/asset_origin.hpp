// The origin from which the shell serves the embedded assets (the start page, the
// offline page and the icon). It is a custom scheme registered as secure; the shell
// serves no http or https form of it.
#pragma once

#include <string_view>

namespace tamo_navigation {

inline constexpr std::string_view ASSET_SCHEME = "tamo";
inline constexpr std::string_view ASSET_HOST = "localhost";
inline constexpr std::string_view ASSET_ORIGIN = "tamo://localhost";

}  // namespace tamo_navigation
