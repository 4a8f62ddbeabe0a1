// The system opener: hands URLs to the system's default handler, through an argument
// vector ("xdg-open" and the URL, started with posix_spawnp), never a shell command
// line. It adds no script to pages. Tests replace the launcher to record what would be
// opened.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::opener {

inline constexpr std::string_view kPluginName = "opener";

// Starts the handler for one URL; returns once the launcher has taken it.
using Launcher = std::function<std::expected<void, Error>(const std::string& url)>;

struct Options {
  Launcher launcher;  // none: launch_with_xdg_open
};

Plugin init(Options options = {});

// Opens `url` with the system's default handler. Any thread. Errors: the plugin is not
// registered, or the launcher failed.
std::expected<void, Error> open_url(const AppHandle& app, const std::string& url);

// The argument vector of the default launcher: {"xdg-open", url}.
std::vector<std::string> xdg_open_argv(const std::string& url);
// Starts `argv` (searched on PATH) with standard input and output on /dev/null; the
// child is reaped on a thread of its own. Error when it cannot be started.
std::expected<void, Error> spawn_detached(const std::vector<std::string>& argv);
// The default launcher.
std::expected<void, Error> launch_with_xdg_open(const std::string& url);

}  // namespace shell::opener
