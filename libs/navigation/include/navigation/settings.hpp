// The application settings ("settings.json") and the last page ("last-page.json") in
// the application-data directory, and the choice of the window's start address.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json.hpp"

namespace tamo_navigation::settings {

enum class Quality : std::uint8_t { Voice, High };

// Why a patch was refused; nothing of it was applied.
enum class PatchError : std::uint8_t { NotAnObject = 0, UnknownKey = 1, WrongType = 2, InvalidValue = 3 };

struct Settings {
  std::optional<std::string> start_path;  // an app path when present
  Quality quality = Quality::Voice;
  bool wifi_only = false;
  bool system_audio = false;

  // Lenient: unknown keys, wrong types and a non-object give the defaults.
  static Settings from_json(const base::json& v);
  // {"recorder":{"quality":..,"systemAudio":..,"wifiOnly":..},"startPath":..|null}
  base::json to_json() const;
  // Strict: the whole patched record, or the error of the first failing key in
  // byte-wise key order.
  static std::expected<Settings, PatchError> apply_patch(const Settings& current,
                                                         const base::json& patch);

  bool operator==(const Settings&) const = default;
};

// The start address relative to the embedded assets: "index.html", or
// "index.html?to=<path>" for an app path other than "/".
std::string start_page(std::optional<std::string_view> path);

// Whether a path may be remembered as the last page: an app path other than "/",
// without query or fragment, and not a sign-in or sign-out page.
bool remember_ok(std::string_view path);

// The path of a page of the web application to remember; nothing for any other URL
// or a path that may not be remembered. Query and fragment are never kept.
std::optional<std::string> remember_path(std::string_view url);

// The start address: the start path when set (and not "/"), else the last page when
// it may be remembered, else the plain start page.
std::string start_page_or_last(std::optional<std::string_view> start, std::optional<std::string_view> last);

// Files in the application-data directory.
inline constexpr std::string_view SETTINGS_FILE = "settings.json";
inline constexpr std::string_view LAST_PAGE_FILE = "last-page.json";

std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// Reads the settings file; the defaults when it is missing, unreadable or not JSON.
Settings read_settings(const std::filesystem::path& file);

// Writes the settings atomically through "<file>.tmp" (flushed, then renamed),
// creating the folder when missing. A failed write leaves the previous file intact.
std::expected<void, std::error_code> write_settings(const std::filesystem::path& file,
                                                    const Settings& settings);

// The "path" text of the last-page file (unchecked); nothing on any failure.
std::optional<std::string> load_last_path(const std::filesystem::path& data_dir);

// What save_last_path last stored successfully in this process.
struct LastPageCache {
  std::mutex mu;
  // Nothing stored yet; no page (the file was removed or absent); or the stored path.
  std::optional<std::optional<std::string>> stored;
};

// The process-wide cache behind save_last_path.
extern LastPageCache SAVED;

// Stores the last page (or removes the file for no page), unless the cache says that
// is already on disk. Failures are silent and leave the cache as it was, so the next
// call tries again.
void save_last_path(const std::filesystem::path& data_dir, std::optional<std::string_view> path);
void save_last_path(LastPageCache& cache, const std::filesystem::path& data_dir,
                    std::optional<std::string_view> path);

}  // namespace tamo_navigation::settings
