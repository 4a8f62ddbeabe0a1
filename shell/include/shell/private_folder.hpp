// Private folders for the shell's run-time files (the single-instance socket, the status
// icons). One rule for all of them: a folder is used only when it is a real folder (not a
// link) owned by this process's user with no access for group or others, checked on the
// open folder itself, so nothing can be swapped in between the check and the use.
// $XDG_RUNTIME_DIR is used only when it passes; a folder of ours that is merely too open
// (left by an earlier run under another umask) is narrowed to 0700; one of another user
// is never used.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/error.hpp"

namespace shell::private_folder {

// An open private folder: its path and a descriptor for the *at() calls (closed with it).
class Folder {
 public:
  Folder() = default;
  Folder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  Folder(Folder&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Whether `dir` is a private folder of this user now (a link is not).
std::expected<void, Error> check(const std::filesystem::path& dir);

// $XDG_RUNTIME_DIR when it is set and a private folder of this user; none otherwise.
std::optional<std::filesystem::path> runtime_dir();

// Opens `dir`, making it 0700 when it is missing, and checks it on its descriptor: a
// folder of this user with group or other access is narrowed to 0700; anything else (a
// link, a file, a folder of another user) is refused.
std::expected<Folder, Error> open(const std::filesystem::path& dir);

// Makes a fresh folder `<parent>/<prefix>XXXXXX` (mkdtemp: 0700, a name nobody else
// chose) and opens it.
std::expected<Folder, Error> make_fresh(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace shell::private_folder
