#include "shell/assets.hpp"

#include "url/url.hpp"

namespace shell {

AssetResponse serve_asset(const AssetResolver& resolver, std::string_view request_url) {
  AssetResponse not_found{404, "text/plain; charset=utf-8", "not found"};
  auto u = url::parse(request_url);
  if (!u || u->scheme != "tamo" || !u->host || *u->host != "localhost" || u->port) return not_found;
  if (!resolver) return not_found;
  std::string path = url::percent_decode(u->pathname());
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<Asset> a;
  try {
    a = resolver(path);
  } catch (...) {
    a.reset();
  }
  if (!a) return not_found;
  return AssetResponse{200, a->mime_type, std::move(a->bytes)};
}

}  // namespace shell
