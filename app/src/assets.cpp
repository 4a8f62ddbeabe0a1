/*
 * Serves the page's files from a table embedded in the program, where each is stored
 * brotli-compressed under its exact path. The resolver calls load for each request, which searches
 * the table, decompresses the entry afresh and, for the start page alone, adjusts the origin in
 * the text. Nothing is cached, and the table itself is never changed.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <cstring>

#include "base/config.hpp"
#include "embedded_assets.hpp"
#include "tamo/build_config.hpp"

namespace tamo_app_lib::assets {

namespace {

constexpr std::string_view kStartPage = "/index.html";

// The start page carries the origin it hands over to as one script constant.
std::string origin_constant(std::string_view host) {
  return "var TAMO_ORIGIN = 'https://" + std::string(host) + "';";
}

// The build's origin is baked into the stored page; a program assembled with other
// endpoints (a test against a loopback origin) serves the page with its own.
void set_origin(std::string& page) {
  const std::string_view host = base::endpoints().app_host;
  if (host == tamo::build::kAppHost) return;
  const std::string from = origin_constant(tamo::build::kAppHost);
  const auto at = page.find(from);
  // The search needs the exact text of the constant, quotes and spaces included. A page that
  // spells it differently is served unchanged, without an error.
  if (at == std::string::npos) return;
  page.replace(at, from.size(), origin_constant(host));
}

}  // namespace

std::optional<std::string_view> compressed(std::string_view path) {
  for (std::size_t i = 0; i < embedded::TABLE_SIZE; ++i) {
    const auto& e = embedded::TABLE[i];
    // A view of the embedded bytes, still compressed and not copied.
    if (path == e.path) return std::string_view(reinterpret_cast<const char*>(e.data), e.size);
  }
  return std::nullopt;
}

std::optional<std::string> brotli_decode(std::string_view data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t avail_in = data.size();
  std::uint8_t buf[16384];
  // Starts with this value only to enter the loop; the decoder's first answer replaces it.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder lowers avail_out by what it wrote: with 10000 of 16384 bytes left, 6384 are
    // appended.
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  // Truncated data ends the loop asking for more input, and bytes after the end of the stream
  // leave avail_in above 0; both are refused.
  const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<shell::Asset> load(std::string_view path) {
  for (std::size_t i = 0; i < embedded::TABLE_SIZE; ++i) {
    const auto& e = embedded::TABLE[i];
    if (path != e.path) continue;
    auto bytes = brotli_decode(std::string_view(reinterpret_cast<const char*>(e.data), e.size));
    if (!bytes) return std::nullopt;
    if (path == kStartPage) set_origin(*bytes);
    return shell::Asset{std::move(*bytes), e.mime_type};
  }
  return std::nullopt;
}

shell::AssetResolver resolver() {
  return [](std::string_view path) -> std::optional<shell::Asset> {
    try {
      return load(path);
    } catch (...) {
      // An exception, such as a failed allocation, becomes the same answer as an unknown path and
      // does not reach the shell.
      return std::nullopt;
    }
  };
}

}  // namespace tamo_app_lib::assets
