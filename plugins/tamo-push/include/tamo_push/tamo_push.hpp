// The push plugin "tamo-push": the page registers this installation for push
// notifications ("register"), reads the notification permission ("status"), sets the
// badge ("set_badge") and opens the notification settings ("open_settings"); taps on
// notifications reach the application's tap function on the main thread.
//
// The device id is a version-4 UUID kept in "push-device-id" in the application-data
// folder, bound to this machine by "push-device-binding" (SHA-256 of a fixed label and
// the machine id): an id found with another machine's binding is replaced. Two commands
// that find no valid id at the same moment are serialised, so both report one id.
//
// Failures reach the page as {"error": word}, word one of "unavailable", "denied",
// "timeout"; nothing is shown to the user or logged.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace tamo_push {

using OnTap = void (*)(const shell::AppHandle& app, std::string_view target);

shell::Plugin init(OnTap on_tap);

// "denied" when the text contains "denied", else "timeout" when it contains "timeout",
// else "unavailable".
std::string error_word(std::string_view text);

// ---- device id and binding

// The fixed label in front of the machine id in the binding (24 characters).
inline constexpr std::string_view BINDING_LABEL = "tamo-push-device-bind-v1";
inline constexpr std::string_view DEVICE_ID_FILE = "push-device-id";
inline constexpr std::string_view DEVICE_BINDING_FILE = "push-device-binding";

// The id of this installation, or {"error":"unavailable"}.
std::expected<std::string, base::json> device_id(const shell::AppHandle& app);
// The machine's id: the first of `files` that holds exactly 32 lower-case hexadecimal
// digits (surrounding white space trimmed); none when no file does.
std::optional<std::string> host_uuid_hex(const std::vector<std::filesystem::path>& files);
// The binding of this machine (from the installed platform's machine-id files).
std::optional<std::string> device_binding();
// SHA-256 of BINDING_LABEL followed by `host_hex`, as 64 lower-case hexadecimal digits.
std::string binding_hash(std::string_view host_hex);
// Reads, checks or creates the two files in `dir`; none on failure.
std::optional<std::string> device_id_bound(const std::filesystem::path& dir, const std::optional<std::string>& binding);
// 36 characters, "-" at 8, 13, 18, 23, else 0-9 a-f, "4" at 14, one of "89ab" at 19.
bool is_valid_device_id(std::string_view id);
// The version-4 UUID text of 16 random bytes.
std::string uuid_v4_from_bytes(std::span<const std::uint8_t, 16> bytes);
// There is no backup exclusion mark on Linux: does nothing and answers false.
bool exclude_from_backup(const std::filesystem::path& path);

// ---- token, environment, bundle identifier

// 64 to 200 characters, an even count, each one of 0-9 a-f.
bool is_valid_token(std::string_view token);
// "production" or "sandbox" from a provisioning profile's "aps-environment" value.
std::optional<std::string> aps_environment_from_profile(std::string_view bytes);
// The application's identifier (the built-in one).
std::string bundle_id();

}  // namespace tamo_push
