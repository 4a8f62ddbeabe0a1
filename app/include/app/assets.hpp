// The embedded assets served from the shell's local origin: the start page
// "/index.html" and its icon "/app-icon.svg". Both are stored Brotli-compressed in the
// program and served decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"

namespace tamo_app_lib::assets {

// The shell's resolver for the embedded assets.
shell::AssetResolver resolver();

// The stored (compressed) bytes of an asset path; nothing for an unknown path.
std::optional<std::string_view> compressed(std::string_view path);

// Decodes a Brotli stream; nothing when it is not a complete, valid stream.
std::optional<std::string> brotli_decode(std::string_view data);

// The asset of a path, decoded, with the start page's origin constant set to the web
// application's origin in force; nothing for an unknown path or a damaged stream.
std::optional<shell::Asset> load(std::string_view path);

}  // namespace tamo_app_lib::assets
