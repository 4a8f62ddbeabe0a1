// libtamo-http.so, the module that holds everything over libcurl (its C table in
// tamo_recorder/http_api.h), opened on first use: by the transport's first command and by
// the update facility's first feed check.
#pragma once

#include <expected>
#include <string>

struct tamo_http_api;

namespace macos {

// The module's table, or why it cannot be loaded.
std::expected<const tamo_http_api*, std::string> http_module();

}  // namespace macos
