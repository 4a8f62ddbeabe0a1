// Deep-link delivery: links of the configured schemes reach the application as the
// event kOpenedEvent, whose payload is a JSON array of URL strings; the links the
// process was started with are kept for get_current().
//
// Configuration (plugin settings "deep-link"): {"desktop": {"schemes": ["revuriz"]}}.
// On Linux a link starts a new process; the single-instance guard hands its links to
// the running instance, which delivers them here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::deep_link {

inline constexpr std::string_view kPluginName = "deep-link";
inline constexpr std::string_view kOpenedEvent = "deep-link://opened";

Plugin init();

// The schemes from the plugin's configuration (lower case).
std::vector<std::string> schemes_from_config(const base::json& config);
// The arguments that are links of one of the schemes ("revuriz:..." for "revuriz"),
// in order.
std::vector<std::string> links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// The links the process was started with; none when it was started without any.
// Error when the plugin is not registered.
std::expected<std::optional<std::vector<std::string>>, Error> get_current(const AppHandle& app);

// Delivers newly opened links: emits kOpenedEvent with the links of the registered
// schemes among `urls` (nothing when there are none). Any thread. Error when the plugin
// is not registered.
std::expected<void, Error> deliver(const AppHandle& app, const std::vector<std::string>& urls);

// The schemes of the registered plugin (empty when not registered).
std::vector<std::string> registered_schemes(const AppHandle& app);

}  // namespace shell::deep_link
