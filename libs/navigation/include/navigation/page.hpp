// Texts handed to the web view: the in-page navigation script, the start page's target,
// the offline page's address and the window's user agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamo_navigation {

// The version the user agent and the "info" command carry (not the release version).
inline constexpr std::string_view VERSION = "2.1.0";

// A script that hands the app path to window.__tamoNavigate, waiting for it up to about
// 3 s before falling back to a plain location change. Nothing unless it is an app path.
std::optional<std::string> bridge_script(std::string_view path);

// "window.__tamoTo=<path as JSON string>;" for the local start page; nothing unless it
// is an app path.
std::optional<std::string> start_target_script(std::string_view path);

// "<base>/index.html?offline=1", with "&to=<path and query>" when the failed URL is an
// app path on the web application's host other than "/".
std::string offline_page_url(std::string_view base, std::string_view failed);

// "<base> RevuRiz/<version> (<platform>)" for a known platform word and a version of
// ASCII letters, digits, "+", "-" and "."; nothing otherwise.
std::optional<std::string> user_agent_for(std::string_view platform, std::string_view version);

}  // namespace tamo_navigation
