// File helpers shared by every subsystem that stores data.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// The sibling temporary file of `path`: its extension replaced by "tmp"
// ("manifest.json" -> "manifest.tmp"); a name without extension gets ".tmp" appended
// ("upload-token" -> "upload-token.tmp").
std::filesystem::path temp_sibling(const std::filesystem::path& path);

struct WriteOptions {
  // Created with this mode (the process umask applies). Token files use 0600.
  unsigned mode = 0666;
  // Flush the file to disk before the rename, and sync the folder after it.
  bool flush = true;
  // The temporary file; empty means temp_sibling(path).
  std::filesystem::path temp;
};

// Atomic write: anything at the temporary name is removed (a link there is not
// followed), the temporary file is created anew, written whole, flushed, closed and
// renamed over `path`. Returns the error of the first step that fails; the
// temporary file may then remain.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  const WriteOptions& opts = {});

// Creates the folder (and its parents) when missing; a folder this call creates is 0700.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

// Takes every right of group and others from an existing folder of the user's (0755
// becomes 0700); a missing folder stays missing. Errors: not a folder, or a folder of
// another user (left as it is).
std::expected<void, std::error_code> narrow_to_private(const std::filesystem::path& dir);

// Reads a whole file; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace base
