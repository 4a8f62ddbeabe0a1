/*
 * Creates and opens folders that belong to the effective user and give no access to group or
 * others. open() and make_fresh() make the folder first and then judge it in open_checked()
 * through a descriptor, which the returned Folder owns and closes. check() applies the same
 * conditions to a path and keeps nothing open.
 */
#include "shell/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace shell::private_folder {

namespace {

// Reads errno, so it has to run before another call can change it.
Error sys_error(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

bool ours(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid(); }

std::expected<Folder, Error> open_checked(const std::filesystem::path& dir, bool narrow) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("cannot open " + dir.string()));
  // Takes over the descriptor before the checks, so that each early return below closes it.
  Folder f(dir, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(sys_error("cannot read " + dir.string()));
  if (!ours(st)) return std::unexpected(Error{dir.string() + " is not a private folder of this user"});
  // Mode 0750 & 077 leaves 050, so group access shows up here. open() then narrows the folder to
  // 0700; make_fresh() refuses it, since mkdtemp already creates with 0700.
  if ((st.st_mode & 077) != 0) {
    if (!narrow || ::fchmod(fd, 0700) != 0) {
      return std::unexpected(Error{dir.string() + " is not a private folder of this user"});
    }
  }
  return f;
}

}  // namespace

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    // Without this the source's destructor would close the descriptor now held here.
    o.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> check(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow a link at the end of the path, so a symbolic link fails the directory
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error("cannot read " + dir.string()));
  if (!ours(st) || (st.st_mode & 077) != 0) {
    return std::unexpected(Error{dir.string() + " is not a private folder of this user"});
  }
  return {};
}

std::optional<std::filesystem::path> runtime_dir() {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (!x || !*x || !check(x)) return std::nullopt;
  return std::filesystem::path(x);
}

std::expected<Folder, Error> open(const std::filesystem::path& dir) {
  // An existing path is no error yet: open_checked() decides whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("cannot create " + dir.string()));
  return open_checked(dir, /*narrow=*/true);
}

std::expected<Folder, Error> make_fresh(const std::filesystem::path& parent, const std::string& prefix) {
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return std::unexpected(sys_error("cannot create a folder in " + parent.string()));
  return open_checked(buf.data(), /*narrow=*/false);
}

}  // namespace shell::private_folder
