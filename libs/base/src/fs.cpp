#include "base/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace base {

namespace fs = std::filesystem;

fs::path temp_sibling(const fs::path& path) {
  fs::path p = path;
  if (p.has_extension()) {
    p.replace_extension("tmp");
  } else {
    p += ".tmp";
  }
  return p;
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes,
                                                  const WriteOptions& opts) {
  const fs::path tmp = opts.temp.empty() ? temp_sibling(path) : opts.temp;
  // Whatever is left at the temporary name (an earlier failure's file, or a link planted
  // there to redirect the bytes) is removed, and the file is created anew without
  // following links: the bytes land only in a file of our own, with our mode.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
  if (fd < 0) return std::unexpected(last_error());
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (opts.flush && ::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  if (opts.flush) sync_dir(path.parent_path());
  return {};
}

std::expected<void, std::error_code> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = ensure_private_dir(dir.parent_path());
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  if (!fs::is_directory(dir, ec)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::expected<void, std::error_code> narrow_to_private(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  // Judged and changed through the one descriptor, so a folder swapped in meanwhile is
  // never the one changed.
  struct stat st {};
  std::error_code ec;
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
  } else if (st.st_uid != ::geteuid()) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
  } else if ((st.st_mode & 07077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    ec = last_error();
  }
  ::close(fd);
  if (ec) return std::unexpected(ec);
  return {};
}

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;  // e.g. a folder (EISDIR)
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace base
