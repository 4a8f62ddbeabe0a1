// Embedded assets served from the shell's local origin (tamo://localhost/...).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct Asset {
  std::string bytes;      // the decoded content
  std::string mime_type;  // "text/html; charset=utf-8" and the like
};

// Resolves an asset path ("/index.html") to its content; nothing when unknown.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

struct AssetResponse {
  int status = 404;
  std::string mime_type;
  std::string body;
};

// Serves a request of the asset scheme: the URL's path (query and fragment cut off,
// percent-decoded; "/" and "" become "/index.html") goes to the resolver. 200 with the
// asset, 404 when unknown or when the URL is not on tamo://localhost, 404 without a
// resolver. No content security policy is added.
AssetResponse serve_asset(const AssetResolver& resolver, std::string_view url);

}  // namespace shell
