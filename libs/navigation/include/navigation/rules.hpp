// Which paths and URLs belong to the web application, and what the web view does with
// every navigation. Pure functions over UTF-8 text; the web application's host and the
// sub-frame hosts are the configured endpoints (base::endpoints()).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamo_navigation {

enum class MainFrameAction : std::uint8_t { Allow = 0, OpenExternal = 1, Cancel = 2 };
enum class NewWindowAction : std::uint8_t { OpenExternal = 0, LoadInMainView = 1, Cancel = 2 };

// An absolute path of the web application, optionally with query and fragment, that
// native code may navigate to: at most 512 characters, one leading "/", no backslash,
// no control character, strictly percent-encoded UTF-8, no "." or ".." segment, and a
// first segment that is none of "api", "sso", "auth" and does not begin with "_".
bool is_app_path(std::string_view path);

// Starts with exactly one "/", holds no backslash and no control character.
bool shape_ok(std::string_view s);

// Decodes every "%XX"; nothing when a "%" is not followed by two hex digits or when the
// result is not UTF-8. "+" stays "+".
std::optional<std::string> strict_percent_decode(std::string_view s);

// The host of a plain https URL: no control character anywhere, no port other than the
// default, no user name, no password. Nothing otherwise.
std::optional<std::string> plain_https_host(std::string_view url);

// A plain https URL on the web application's host.
bool is_main_frame_allowed(std::string_view url);
bool is_allowed_push_url(std::string_view url);

// A URL of the shell's embedded-asset origin (tamo://localhost), without port or user info.
bool is_local_app_url(std::string_view url);

// A tel:, http:, https: or mailto: URL, which the system opens.
bool is_external_scheme(std::string_view url);

// Whether a sub-frame may show the URL.
bool is_frame_allowed(std::string_view url);
// True cancels the sub-frame navigation.
bool sub_frame_action(std::string_view url);

MainFrameAction main_frame_action(std::string_view url);
NewWindowAction new_window_action(std::string_view url);

bool should_open_external(std::string_view url);
bool should_load_in_webview(std::string_view url);

// Whether the loaded page of the web application already shows `path` (its fragment
// is ignored).
bool loaded_is_path(std::string_view loaded, std::string_view path);

// The app path a notification target leads to: an app path as it is, or the path and
// query of an https URL on the web application's host. Nothing otherwise.
std::optional<std::string> push_target(std::string_view target);

}  // namespace tamo_navigation
