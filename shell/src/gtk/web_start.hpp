// What the GTK backend settles before its web context exists: whether WebKit's sandbox
// can start, and where WebKit keeps its data and caches.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"

// WebKit's types, named without its headers (the tests of run_check go without them).
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;
typedef struct _WebKitWebContext WebKitWebContext;

namespace shell::gtk {

// Runs `argv` (argv[0] a path; no shell, no search) with standard input and output on
// /dev/null and waits for it, at most `limit` (then it is killed). Nothing when it ended
// with status 0; otherwise why not: the first line of what it wrote to standard error,
// else its exit status, its signal or the time-out.
std::optional<std::string> run_check(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Whether the web content sandbox can start with bubblewrap at `launcher`: the file is
// an executable and makes a sandbox once (`<launcher> --ro-bind / / true`), as WebKit's
// sandbox later needs it to (namespaces). The error says what is missing. With
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS set (to anything but "0"), WebKit runs its web
// content without the sandbox: that is said on standard error, and bubblewrap is not
// needed.
std::expected<void, Error> check_sandbox(const std::string& launcher);

// A modal error dialog with `message`, on a display GTK has opened; returns when it is
// closed.
void show_start_failure(const std::string& message);

// WebKit's data and cache folders for an application identifier:
// <app data>/WebKit and <cache>/<identifier>/WebKit, made and kept private (0700, with
// the identifier's folders). A new reference; an ephemeral manager (nothing is kept on
// disk) when the folders cannot be had.
WebKitWebsiteDataManager* website_data_manager(std::string_view identifier);

// The web context's preferred languages, in WebKit's form; nothing to set for none.
void apply_web_languages(WebKitWebContext* context, const std::vector<std::string>& languages);

}  // namespace shell::gtk
