// The application's own plugin "tamo-app": what the native side offers, the page's
// internal-user report, the settings ("settings.json") and the answers of the page
// request bridge; and the settings and last-page files of the application-data
// directory, reached through the application handle.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "navigation/settings.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace tamo_app_lib::tamo_app {

inline constexpr std::string_view PLUGIN = "tamo-app";

// The plugin itself.
shell::Plugin init();

// Serialises every read, patch and write of "settings.json" by the commands.
extern std::mutex SETTINGS_LOCK;

// "settings.json" in the application-data directory; none when it cannot be resolved.
std::optional<std::filesystem::path> settings_path(const shell::AppHandle& app);
tamo_navigation::settings::Settings read_settings(const std::filesystem::path& path);
std::expected<void, std::error_code> write_settings(const std::filesystem::path& path,
                                                    const tamo_navigation::settings::Settings& settings);
// The "path" text of "last-page.json" (unchecked); none on any failure.
std::optional<std::string> load_last_path(const shell::AppHandle& app);
// Brings "last-page.json" in line with the path (none removes it); silent.
void save_last_path(const shell::AppHandle& app, std::optional<std::string_view> path);

// The feature words of "info".
std::vector<std::string> features(bool system_audio);
// The answer of "info": {"features", "platform", "version"}.
base::json info();

// The answers of "settings_get" and "settings_set" on a settings file (none: no
// application-data directory). settings_set answers the new settings or the error word.
base::json settings_get(const std::optional<std::filesystem::path>& path);
std::expected<base::json, std::string> settings_set(const std::optional<std::filesystem::path>& path,
                                                    const base::json& patch);

}  // namespace tamo_app_lib::tamo_app
