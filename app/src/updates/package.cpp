#include "app/updates/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "app/updates/updates.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "url/url.hpp"

namespace tamo_app_lib::updates::package {

namespace {

using shell::Error;

constexpr std::string_view kTop = "Tamo.app";

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// ---- the feed and the download over https -----------------------------------------------

struct Transfer {
  std::string body;
  std::uint64_t limit = 0;
  CURL* curl = nullptr;
  const shell::updater::Progress* progress = nullptr;
  bool too_big = false;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->limit) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, len);
  if (t->progress && *t->progress) {
    curl_off_t total = -1;
    std::optional<std::uint64_t> known;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0) {
      known = static_cast<std::uint64_t>(total);
    }
    try {
      (*t->progress)(len, known);
    } catch (...) {
    }
  }
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::expected<std::string, Error> get(const std::string& url, const std::string& ca_file, std::uint64_t limit,
                                      const shell::updater::Progress* progress) {
  static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!inited) return fail("libcurl could not start");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("libcurl could not start");
  Transfer t;
  t.limit = limit;
  t.curl = curl.get();
  t.progress = progress;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends: under 1 byte/s for a minute.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  if (t.too_big || rc == CURLE_FILESIZE_EXCEEDED) return fail("the answer is too large");
  if (rc != CURLE_OK) return fail(std::string("the request failed: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail("the server answered " + std::to_string(status));
  return std::move(t.body);
}

// ---- minisign ------------------------------------------------------------------------------

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// ---- extraction ----------------------------------------------------------------------------

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::expected<void, Error> extract(std::string_view package, const std::filesystem::path& into) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail("libarchive could not start");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return fail("the package is not a tar.gz archive");
  }
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(e);
    if (!name || !safe_entry_path(name)) return fail(std::string("unsafe path in the package: ") + (name ? name : ""));
    const auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) || (type != AE_IFREG && type != AE_IFDIR)) {
      return fail(std::string("the package holds something other than files and folders: ") + name);
    }
    // No owners, no setuid/setgid/sticky bits, nothing writable by group or others.
    const mode_t mode = archive_entry_perm(e) & 0755;
    archive_entry_set_perm(e, type == AE_IFDIR ? (mode | 0700) : (mode | 0600));
    archive_entry_set_pathname(e, (into / name).c_str());
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) {
      return fail(std::string("the package could not be unpacked: ") + archive_error_string(out.get()));
    }
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int d;
      while ((d = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
          return fail(std::string("the package could not be unpacked: ") + archive_error_string(out.get()));
        }
      }
      if (d != ARCHIVE_EOF) return fail("the package is damaged");
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(std::string("the package could not be unpacked: ") + archive_error_string(out.get()));
    }
  }
  if (r != ARCHIVE_EOF) return fail("the package is damaged");
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail("the package could not be unpacked");
  struct stat st {};
  const auto program = into / kTop / "Contents" / "MacOS" / "tamo";
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return fail("the package holds no program");
  }
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void sync_fs(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

// Staging folders left by an earlier run that stopped (the program quit meanwhile).
void remove_stale_staging(const std::filesystem::path& parent) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(parent, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".tamo-update-") && it->is_directory(ec) && !it->is_symlink(ec)) {
      std::error_code rm;
      std::filesystem::remove_all(it->path(), rm);
    }
  }
}

// ---- the facility --------------------------------------------------------------------------

class LinuxSource final : public shell::updater::Source {
 public:
  explicit LinuxSource(Options o) : o_(std::move(o)) {}

  std::expected<std::optional<shell::updater::Update>, Error> check(const shell::updater::Settings& s,
                                                                     const shell::SemVer& current) override {
    if (s.endpoints.empty()) return fail("no update feed is configured");
    auto body = get(s.endpoints.front(), o_.ca_file, MAX_FEED_BYTES, nullptr);
    if (!body) return std::unexpected(body.error());
    return parse_feed(*body, current);
  }

  std::expected<std::string, Error> download(const shell::updater::Settings& s, const shell::updater::Update& u,
                                             const shell::updater::Progress& on_chunk) override {
    auto body = get(u.download_url, o_.ca_file, MAX_PACKAGE_BYTES, &on_chunk);
    if (!body) return body;
    if (auto ok = verify_minisign(*body, u.signature, s.pubkey); !ok) return std::unexpected(ok.error());
    return body;
  }

  std::expected<void, Error> verify(const shell::updater::Settings& s, const shell::updater::Update& u,
                                    std::string_view package) override {
    return verify_minisign(package, u.signature, s.pubkey);
  }

  std::expected<void, Error> install(const shell::updater::Settings& s, const shell::updater::Update& u,
                                     std::string_view package) override {
    if (auto ok = verify_minisign(package, u.signature, s.pubkey); !ok) return ok;
    const auto bundle = o_.bundle ? o_.bundle() : bundle_path();
    if (!bundle) return fail("the program does not run from an installed tree");
    return install_tree(package, *bundle);
  }

 private:
  Options o_;
};

}  // namespace

std::expected<std::optional<shell::updater::Update>, Error> parse_feed(std::string_view text,
                                                                       const shell::SemVer& current) {
  const auto feed = base::parse(text);
  if (!feed || !feed->is_object()) return fail("the feed is not a JSON object");
  const auto v = feed->find("version");
  if (v == feed->end() || !v->is_string()) return fail("the feed names no version");
  const std::string version = v->get<std::string>();
  const auto semver = shell::parse_semver(version);
  if (!semver) return fail("the feed's version is not a semantic version");
  std::optional<std::string> notes;
  if (const auto n = feed->find("notes"); n != feed->end()) {
    if (!n->is_string()) return fail("the feed's notes are not a text");
    notes = n->get<std::string>();
  }
  const auto pkgs = feed->find("packages");
  if (pkgs == feed->end() || !pkgs->is_object()) return fail("the feed lists no packages");
  const auto mine = pkgs->find(std::string(MACHINE));
  if (mine == pkgs->end()) return std::nullopt;
  if (!mine->is_object()) return fail("the feed's package entry is not an object");
  const auto url = mine->find("url");
  const auto sig = mine->find("signature");
  if (url == mine->end() || !url->is_string() || sig == mine->end() || !sig->is_string()) {
    return fail("the feed's package entry lacks its url or signature");
  }
  const auto where = url::parse(url->get<std::string>());
  if (!where || where->scheme != "https") return fail("the feed's package URL is not an https URL");
  if (shell::compare_semver(*semver, current) <= 0) return std::nullopt;
  shell::updater::Update u;
  u.version = version;
  u.notes = notes;
  u.download_url = url->get<std::string>();
  u.signature = sig->get<std::string>();
  return u;
}

std::expected<void, Error> verify_minisign(std::string_view message, std::string_view signature_b64,
                                           std::string_view pubkey_b64) {
  if (sodium_init() < 0) return fail("libsodium could not start");
  const auto key_file = base::base64_decode(pubkey_b64);
  if (!key_file) return fail("the public key is not base64");
  const auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return fail("the public key is malformed");
  const auto key = base::base64_decode(key_lines[1]);
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->substr(0, 2) != "Ed") {
    return fail("the public key is malformed");
  }
  const auto sig_file = base::base64_decode(signature_b64);
  if (!sig_file) return fail("the signature is not base64");
  const auto sig_lines = lines_of(*sig_file);
  if (sig_lines.size() < 4) return fail("the signature is malformed");
  const auto sig = base::base64_decode(sig_lines[1]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return fail("the signature is malformed");
  if (sig->substr(0, 2) != "ED") return fail("the signature's algorithm is not accepted");
  if (sig->substr(2, 8) != key->substr(2, 8)) return fail("the signature was made with another key");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!sig_lines[2].starts_with(kTrusted)) return fail("the signature has no trusted comment");
  const std::string_view comment = sig_lines[2].substr(kTrusted.size());
  const auto global = base::base64_decode(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("the signature is malformed");

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data() + 10), hash, sizeof hash, pk) !=
      0) {
    return fail("the package's signature does not verify");
  }
  std::string signed_comment = sig->substr(10);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk) != 0) {
    return fail("the trusted comment's signature does not verify");
  }
  return {};
}

bool safe_entry_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::string_view rest = p;
  bool first = true;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == ".." || part == ".") return false;
    if (part.empty() && slash != std::string_view::npos) return false;
    if (first && part != kTop) return false;
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

std::expected<void, Error> install_tree(std::string_view package, const std::filesystem::path& bundle) {
  const auto parent = bundle.parent_path();
  if (parent.empty()) return fail("the installed tree has no parent folder");
  remove_stale_staging(parent);
  const auto staging = parent / (".tamo-update-" + std::to_string(::getpid()));
  if (::mkdir(staging.c_str(), 0700) != 0) return fail("no staging folder beside the installed tree");
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  };
  if (auto ok = extract(package, staging); !ok) {
    cleanup();
    return ok;
  }
  sync_fs(staging);
  const auto fresh = staging / kTop;
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    cleanup();
    return fail(std::string("the installed tree could not be exchanged: ") + std::strerror(err));
  }
  sync_dir(parent);
  // The old tree now lies in the staging folder; remove_all follows no links.
  cleanup();
  return {};
}

std::shared_ptr<shell::updater::Source> source(Options options) {
  return std::make_shared<LinuxSource>(std::move(options));
}

}  // namespace tamo_app_lib::updates::package
