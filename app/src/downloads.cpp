#include "app/downloads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace tamo_app_lib::downloads {

bool remove_folder(const std::filesystem::path& parent) {
  try {
    const auto folder = parent / FOLDER;
    struct stat st {};
    // lstat: a symbolic link is judged as itself, never by what it points to.
    if (::lstat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    std::error_code ec;
    // Links inside are removed as links; their targets stay.
    std::filesystem::remove_all(folder, ec);
    return !ec;
  } catch (...) {
    return false;
  }
}

void remove_temporary_folder() {
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  (void)remove_folder(tmp);
}

}  // namespace tamo_app_lib::downloads
