// A fresh, empty temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace base::testing {

struct TempDir {
  std::filesystem::path path;

  // The folder is <temporary directory>/<prefix>-XXXXXX, made 0700 by mkdtemp; `path`
  // stays empty when it cannot be made.
  explicit TempDir(std::string_view prefix = "tamo-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace base::testing
