// The built-in configuration and the built-in context that the application build
// consumes: identity, plugin settings, package information, the default window icon,
// the command authority and the embedded assets. Nothing of it is read at run time.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/error.hpp"

namespace tamo_app_lib::config {

inline constexpr std::string_view PRODUCT_NAME = "Tamo";
inline constexpr std::string_view PACKAGE_NAME = "tamo-app";
inline constexpr std::string_view UPDATE_FEED_PATH = "/downloads/tamo/latest.json";

// The application's version, compared by the self-updater.
std::string_view app_version();
// "https://<update host>/downloads/tamo/latest.json".
std::string update_endpoint();

shell::Config configuration();
std::expected<shell::PackageInfo, shell::Error> package_info();
// 32 x 32 RGBA: a navy rounded square inside a transparent margin with a light mark.
shell::Icon default_window_icon();

// The context routine: the configuration, the package information, the catalogue and
// access list with the authority, and the asset resolver.
std::expected<shell::Context, shell::Error> context_routine(shell::AssetResolver assets);

}  // namespace tamo_app_lib::config
