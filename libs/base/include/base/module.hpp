// The program's own loadable modules: libraries of ours (libtamo-codec.so,
// libtamo-http.so, ...) that wrap what start-up does not need and are opened on first
// use. A module is looked for beside the running program: first in "lib" next to the
// program's folder (Tamo.app/Contents/lib, build/<dir>/lib), then in the program's own
// folder; a module already in the process (a test program linked with it) is used as it
// is. Nothing is looked up on the library path.
//
// Every module exports one C function, TAMO_MODULE_ENTRY, that takes the interface
// version its caller was built for and gives that version's table of functions, or null
// when it does not provide it. A table begins with its version number.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#define TAMO_MODULE_ENTRY "tamo_module_entry"

namespace base::module {

using Entry = const void* (*)(std::uint32_t version);

// The table of version `version` of module `file` (a file name such as
// "libtamo-codec.so"). Opened once per process and never closed; thread-safe. The
// error says what failed (not found, not loadable, no entry, other version).
std::expected<const void*, std::string> open(const std::string& file, std::uint32_t version);

// The same, typed: `Api` is the module's table, whose first member is its version.
template <class Api>
std::expected<const Api*, std::string> open_as(const std::string& file, std::uint32_t version) {
  auto table = open(file, version);
  if (!table) return std::unexpected(table.error());
  const auto* api = static_cast<const Api*>(*table);
  if (api->version != version) return std::unexpected(file + ": interface version " + std::to_string(api->version));
  return api;
}

}  // namespace base::module
