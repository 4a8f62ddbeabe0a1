/*
 * Fetches the update feed, downloads a signed package and exchanges the installed tree for the one
 * inside it. LinuxSource ties the steps together: check reads the feed through get and parse_feed,
 * download returns bytes that verify_package has accepted, and install verifies again before
 * install_tree unpacks them. Unpacking goes to a staging folder beside the installed tree, which
 * is touched only by one final exchange. Failures travel back as Error texts, and an empty
 * optional from the feed means that there is nothing newer. No step here changes the update state;
 * that is left to the caller.
 */
#include "app/updates/package.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/updates/updates.hpp"
#include "archive_api.h"
#include "base/module.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "tamo_recorder/http_api.h"
#include "tamo_recorder/http_module.hpp"
#include "url/url.hpp"

namespace tamo_app_lib::updates::package {

namespace {

using shell::Error;

constexpr std::string_view kTop = "Tamo.app";

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// Writes the parts back in semantic-version form, such as 1.4.0-beta+7, because verify_package
// parses this text again.
std::string semver_text(const shell::SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

// ---- the feed and the download over https -----------------------------------------------

struct Transfer {
  // Grows in memory as the chunks arrive; limit caps it, so a server cannot fill the memory.
  std::string body;
  std::uint64_t limit = 0;
  const shell::updater::Progress* progress = nullptr;
  bool too_big = false;
};

// Called from C code, so no exception may leave it. Returning 1 refuses the chunk, and too_big
// records the reason so that get can name it.
int on_data(void* user, const char* data, size_t len, std::int64_t total) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + len > t->limit) {
    t->too_big = true;
    return 1;
  }
  try {
    t->body.append(data, len);
  } catch (...) {
    return 1;
  }
  if (t->progress && *t->progress) {
    std::optional<std::uint64_t> known;
    // A negative total means that the length is unknown; the progress then goes on without a
    // value.
    if (total >= 0) known = static_cast<std::uint64_t>(total);
    try {
      (*t->progress)(len, known);
    } catch (...) {
    }
  }
  return 0;
}

// How long one request may take: the whole of it, and at least `min_speed` bytes per
// second over every `speed_window` seconds.
struct Timing {
  std::chrono::milliseconds total;
  std::uint64_t min_speed;
  std::chrono::seconds speed_window;
};

// Returns the whole body of a 200 answer, or an error for everything else. The options hold bare
// pointers to url, ca_file and the Transfer, all of which live until the call returns.
std::expected<std::string, Error> get(const std::string& url, const std::string& ca_file, std::uint64_t limit,
                                      const Timing& timing, const shell::updater::Progress* progress) {
  // libcurl lives in libtamo-http.so, opened by the first check.
  auto http = macos::http_module();
  if (!http) return fail("libcurl could not start: " + http.error());
  Transfer t;
  t.limit = limit;
  t.progress = progress;
  tamo_http_get_options o{};
  o.url = url.c_str();
  o.protocols = "https";
  o.ca_file = ca_file.c_str();
  o.max_redirects = 5;
  o.connect_timeout_s = 30;
  // To libcurl a zero time means no limit, so this value and the two speed values below are at
  // least 1.
  o.total_timeout_ms = std::max<std::int64_t>(1, timing.total.count());
  o.low_speed_bytes = std::max<std::uint64_t>(1, timing.min_speed);
  o.low_speed_time_s = static_cast<long>(std::max<std::int64_t>(1, timing.speed_window.count()));
  o.max_bytes = limit;
  long status = 0;
  char error[256] = {};
  const int rc = (*http)->get(&o, on_data, &t, &status, error, sizeof error);
  // Tested before the other codes, because a transfer refused by on_data would otherwise be
  // reported as a general failure.
  if (t.too_big || rc == TAMO_HTTP_GET_TOO_LARGE) return fail("the answer is too large");
  if (rc == TAMO_HTTP_GET_TIMED_OUT) return fail(std::string("the transfer was too slow or took too long: ") + error);
  if (rc != TAMO_HTTP_GET_OK) return fail(std::string("the request failed: ") + error);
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

// libarchive lives in libtamo-archive.so, opened by the first installation.
struct TarDeleter {
  // Must stay valid until the archive is freed. In extract the module is declared before the
  // archive and is therefore destroyed after it.
  const tamo_archive_api* api;
  void operator()(tamo_tar* t) const { api->free(t); }
};

// A size for a refusal's message: whole GiB, MiB or KiB where it is one, else bytes.
std::string size_text(std::uint64_t n) {
  // The largest unit that divides evenly wins: 2 GiB is written as "2 GiB", 1.5 GiB as "1536 MiB",
  // and 1500 as "1500 bytes".
  for (const auto& [unit, name] : {std::pair{1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}, {1ULL << 10, "KiB"}}) {
    if (n >= unit && n % unit == 0) return std::to_string(n / unit) + " " + name;
  }
  return std::to_string(n) + " bytes";
}

// Unpacks entry by entry, and tests the path, type and size of each before its header is written.
// It stops at the first problem and leaves what it has written so far, which install_tree then
// removes.
std::expected<void, Error> extract(std::string_view package, const std::filesystem::path& into, const Limits& limits) {
  auto api = base::module::open_as<tamo_archive_api>(TAMO_ARCHIVE_MODULE_FILE, TAMO_ARCHIVE_API_VERSION);
  if (!api) return fail("libarchive could not start: " + api.error());
  const tamo_archive_api& a = **api;
  tamo_tar* opened = nullptr;
  const int how = a.open(package.data(), package.size(), &opened);
  if (how == TAMO_TAR_CANNOT_START) return fail("libarchive could not start");
  if (how != TAMO_TAR_OPEN_OK) return fail("the package is not a tar.gz archive");
  std::unique_ptr<tamo_tar, TarDeleter> tar(opened, TarDeleter{&a});
  const auto too_large = [&] {
    return fail("the package unpacks to more than " + size_text(limits.unpacked_bytes) + "; it is not installed");
  };
  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;  // the files' bytes so far, the current one's included
  char error[512] = {};
  tamo_tar_entry e{};
  int r;
  while ((r = a.next(tar.get(), &e)) == 1) {
    // Counts files and folders alike, so a package of countless empty entries ends here although
    // its bytes stay under the size limit.
    if (++entries > limits.entries) {
      return fail("the package holds more than " + std::to_string(limits.entries) + " entries; it is not installed");
    }
    const char* name = e.path;
    // Tested before the name is joined to the staging folder: a ".." would lead out of it, and an
    // absolute name would replace it.
    if (!name || !safe_entry_path(name)) return fail(std::string("unsafe path in the package: ") + (name ? name : ""));
    const auto type = e.type;
    // A link could point outside the staging folder and a later entry be written through it, so
    // links of both kinds, devices and the like are refused.
    if (e.hardlink || (type != TAMO_TAR_FILE && type != TAMO_TAR_FOLDER)) {
      return fail(std::string("the package holds something other than files and folders: ") + name);
    }
    // No owners, no setuid/setgid/sticky bits, nothing writable by group or others.
    const mode_t mode = e.perm & 0755;
    // The owner always gets write access, and search access to folders, or the following entries
    // could not be written. A file with 0444 ends up as 0644, one with 04777 as 0755.
    const mode_t perm = type == TAMO_TAR_FOLDER ? (mode | 0700) : (mode | 0600);
    // The size the entry announces counts before anything is written; the blocks, which
    // may lie further out (sparse files), count again as they come.
    const std::uint64_t start = unpacked;
    if (type == TAMO_TAR_FILE && e.size_is_set) {
      const auto announced = static_cast<std::uint64_t>(std::max<std::int64_t>(0, e.size));
      // unpacked never exceeds the limit, so the subtraction cannot wrap around; adding the
      // announced size to it instead might.
      if (announced > limits.unpacked_bytes - start) return too_large();
    }
    if (a.write_header(tar.get(), (into / name).c_str(), perm, error, sizeof error) != 0) {
      return fail(std::string("the package could not be unpacked: ") + error);
    }
    if (type == TAMO_TAR_FILE) {
      const void* buf = nullptr;
      size_t size = 0;
      std::int64_t offset = 0;
      int d;
      while ((d = a.read_block(tar.get(), &buf, &size, &offset)) == 1) {
        // The end of a block counts, not its length, so holes in a sparse file are included. With
        // a limit of 100 and 60 used, a block of 20 at offset 10 raises the sum to 90, while one
        // at offset 30 ends at 50 and is refused.
        const auto end = static_cast<std::uint64_t>(std::max<std::int64_t>(0, offset)) + size;
        if (end > limits.unpacked_bytes - start) return too_large();
        // The maximum keeps the sum right when a block ends before an earlier one did.
        unpacked = std::max(unpacked, start + end);
        if (a.write_block(tar.get(), buf, size, offset, error, sizeof error) != 0) {
          return fail(std::string("the package could not be unpacked: ") + error);
        }
      }
      // Zero is the regular end of the file's data; any other value that leaves the loop means
      // that the data could not be read.
      if (d != 0) return fail("the package is damaged");
    }
    if (a.finish_entry(tar.get(), error, sizeof error) != 0) {
      return fail(std::string("the package could not be unpacked: ") + error);
    }
  }
  // A cut-off archive ends the loop with a value other than 0, so a partial tree is not taken for
  // a complete one.
  if (r != 0) return fail("the package is damaged");
  if (a.close(tar.get()) != 0) return fail("the package could not be unpacked");
  // Last test before the tree may replace the installed one: a package without a runnable program
  // would leave nothing to start. lstat does not follow links, so a link in the program's place
  // does not pass.
  struct stat st {};
  const auto program = into / kTop / "Contents" / "MacOS" / "tamo";
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return fail("the package holds no program");
  }
  return {};
}

// Writes the folder's own entries to disk, which makes a rename in it last through a power
// failure. A folder that cannot be opened is skipped, since the exchange has already happened by
// then.
void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Flushes the whole file system that holds the folder, which covers all files just unpacked
// without opening each one again.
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
    // The prefix must match the name that install_tree gives its staging folder. The process
    // number behind it is ignored, because the earlier run had another one. Links are left alone.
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
    // The speed rule is 1 byte per second over the full deadline, so in practice the deadline
    // alone limits the feed. A deadline under one second is cut to 0 here and raised to 1 in get.
    const Timing timing{o_.deadlines.feed, 1, std::chrono::duration_cast<std::chrono::seconds>(o_.deadlines.feed)};
    auto body = get(s.endpoints.front(), o_.ca_file, MAX_FEED_BYTES, timing, nullptr);
    if (!body) return std::unexpected(body.error());
    return parse_feed(*body, current);
  }

  std::expected<std::string, Error> download(const shell::updater::Settings& s, const shell::updater::Update& u,
                                             const shell::updater::Progress& on_chunk) override {
    const Timing timing{o_.deadlines.package, o_.deadlines.package_min_bytes_per_second,
                        o_.deadlines.package_speed_window};
    auto body = get(u.download_url, o_.ca_file, MAX_PACKAGE_BYTES, timing, &on_chunk);
    if (!body) return body;
    // Verified before it is returned, so take_download never marks a package ready whose signature
    // was not accepted.
    if (auto ok = verify_package(*body, u, s.pubkey); !ok) return std::unexpected(ok.error());
    return body;
  }

  std::expected<void, Error> verify(const shell::updater::Settings& s, const shell::updater::Update& u,
                                    std::string_view package) override {
    return verify_package(package, u, s.pubkey);
  }

  std::expected<void, Error> install(const shell::updater::Settings& s, const shell::updater::Update& u,
                                     std::string_view package) override {
    // Verified again right before unpacking: the bytes have been in memory since the download, and
    // the installation at quit comes here without calling verify first.
    if (auto ok = verify_package(package, u, s.pubkey); !ok) return ok;
    // The options can name another tree; otherwise it is the one that the running program belongs
    // to.
    const auto bundle = o_.bundle ? o_.bundle() : bundle_path();
    if (!bundle) return fail("the program does not run from an installed tree");
    return install_tree(package, *bundle, o_.limits);
  }

 private:
  Options o_;
};

}  // namespace

// Tells three outcomes apart: an error for a malformed feed, an empty optional for nothing to
// install, and an update otherwise. check() shows the first as a failed connection and the second
// as up to date.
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
  // A feed without a package for this machine is valid and simply offers nothing here.
  if (mine == pkgs->end()) return std::nullopt;
  if (!mine->is_object()) return fail("the feed's package entry is not an object");
  const auto url = mine->find("url");
  const auto sig = mine->find("signature");
  if (url == mine->end() || !url->is_string() || sig == mine->end() || !sig->is_string()) {
    return fail("the feed's package entry lacks its url or signature");
  }
  const auto where = url::parse(url->get<std::string>());
  if (!where || where->scheme != "https") return fail("the feed's package URL is not an https URL");
  // Comes after the package entry has been tested, so a malformed entry is an error even when its
  // version is not newer. Running 1.4.0, a feed with 1.4.0 or 1.3.9 gives nothing and 1.4.1 gives
  // an update.
  if (shell::compare_semver(*semver, current) <= 0) return std::nullopt;
  shell::updater::Update u;
  // Kept as the feed spells it, because the signed comment is compared with this text letter by
  // letter.
  u.version = version;
  u.current_version = semver_text(current);
  u.notes = notes;
  u.download_url = url->get<std::string>();
  u.signature = sig->get<std::string>();
  return u;
}

// Both the key and the signature arrive as base64 of a whole minisign file, whose second line is
// base64 once more. Two signatures must hold: the first covers the package's hash, the second
// covers the first signature and the trusted comment. Returns the comment, which may be relied on
// only because both were tested.
std::expected<std::string, Error> verify_minisign(std::string_view message, std::string_view signature_b64,
                                                  std::string_view pubkey_b64) {
  // A repeated call returns 1, which is fine; just a negative value is a failure.
  if (sodium_init() < 0) return fail("libsodium could not start");
  const auto key_file = base::base64_decode(pubkey_b64);
  if (!key_file) return fail("the public key is not base64");
  const auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return fail("the public key is malformed");
  const auto key = base::base64_decode(key_lines[1]);
  // Two bytes name the algorithm, eight the key and 32 hold the key itself, 42 in all. The
  // signature line below has the same start and 64 bytes of signature, so 74.
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->substr(0, 2) != "Ed") {
    return fail("the public key is malformed");
  }
  const auto sig_file = base::base64_decode(signature_b64);
  if (!sig_file) return fail("the signature is not base64");
  const auto sig_lines = lines_of(*sig_file);
  if (sig_lines.size() < 4) return fail("the signature is malformed");
  const auto sig = base::base64_decode(sig_lines[1]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return fail("the signature is malformed");
  // The capital D marks a signature over the BLAKE2b hash of the file. The older form over the
  // file itself, "Ed", is refused, since the test below works on the hash.
  if (sig->substr(0, 2) != "ED") return fail("the signature's algorithm is not accepted");
  // Compares the eight bytes that identify the key. This gives a clearer message than a failed
  // signature; the proof itself comes from the two signature tests below.
  if (sig->substr(2, 8) != key->substr(2, 8)) return fail("the signature was made with another key");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!sig_lines[2].starts_with(kTrusted)) return fail("the signature has no trusted comment");
  const std::string_view comment = sig_lines[2].substr(kTrusted.size());
  const auto global = base::base64_decode(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("the signature is malformed");

  // Skips the ten bytes of algorithm and key number; the signature below starts at the same
  // offset.
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data() + 10), hash, sizeof hash, pk) !=
      0) {
    return fail("the package's signature does not verify");
  }
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix. This ties the comment to one package, so a comment from another
  // signature cannot be put in its place.
  std::string signed_comment = sig->substr(10);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk) != 0) {
    return fail("the trusted comment's signature does not verify");
  }
  return std::string(comment);
}

// The signing side must write exactly this text, single spaces included: for 1.5.0 it is "Tamo
// 1.5.0 " followed by the machine name.
std::string trusted_comment(std::string_view version) {
  return "Tamo " + std::string(version) + " " + std::string(MACHINE);
}

// Accepts a package when its signature holds, its signed comment names this version and machine,
// and the version is newer than the running one. Used after the download, before the installation
// and once more within it.
std::expected<void, Error> verify_package(std::string_view package, const shell::updater::Update& update,
                                          std::string_view pubkey_b64) {
  auto comment = verify_minisign(package, update.signature, pubkey_b64);
  if (!comment) return std::unexpected(comment.error());
  // The feed itself carries no signature, so its version is believed only if the signed comment
  // says the same. A validly signed older package offered under a higher number fails here, as
  // does one for another machine.
  if (*comment != trusted_comment(update.version)) {
    return fail("the package is not signed as \"" + trusted_comment(update.version) + "\"");
  }
  const auto version = shell::parse_semver(update.version);
  const auto running = shell::parse_semver(update.current_version);
  if (!version || !running) return fail("the package's or the running version is not a semantic version");
  // parse_feed made this comparison too, but here it stands on a version confirmed by the
  // signature.
  if (shell::compare_semver(*version, *running) <= 0) {
    return fail("the package's version " + update.version + " is not newer than the running " + update.current_version);
  }
  return {};
}

// Accepts relative paths whose first part is Tamo.app and that contain no ".", ".." or empty part.
// "Tamo.app/Contents/" passes, since one slash at the end is usual for folders; "Tamo.app//x",
// "Tamo.app/../x" and "other/x" do not.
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

// Unpacks the new tree beside the old one, flushes it, swaps the two in one step and then deletes
// the old one. It does not look at signatures, so the caller must have verified the package. Until
// the swap succeeds, the installed tree stays as it was.
std::expected<void, Error> install_tree(std::string_view package, const std::filesystem::path& bundle,
                                        const Limits& limits) {
  const auto parent = bundle.parent_path();
  if (parent.empty()) return fail("the installed tree has no parent folder");
  remove_stale_staging(parent);
  // Lies in the same parent because a rename cannot cross file systems.
  const auto staging = parent / (".tamo-update-" + std::to_string(::getpid()));
  // mkdir fails if the name already exists, so the package is never unpacked into a folder with
  // other contents; 0700 keeps other users out meanwhile.
  if (::mkdir(staging.c_str(), 0700) != 0) return fail("no staging folder beside the installed tree");
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  };
  if (auto ok = extract(package, staging, limits); !ok) {
    cleanup();
    return ok;
  }
  // Must come before the exchange: after a power failure the new tree could otherwise stand in the
  // installed place with files whose contents never reached the disk.
  sync_fs(staging);
  const auto fresh = staging / kTop;
  // Swaps both names at once, so the installed path always leads to a complete tree, never to
  // none. Both sides must exist, and on failure nothing has moved.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
    // Saved first, because the calls inside cleanup may overwrite errno.
    const int err = errno;
    cleanup();
    return fail(std::string("the installed tree could not be exchanged: ") + std::strerror(err));
  }
  // Makes the swap durable before the old tree is deleted, so that a power failure does not bring
  // back the old name with its files gone.
  sync_dir(parent);
  // The old tree now lies in the staging folder; remove_all follows no links.
  cleanup();
  return {};
}

std::shared_ptr<shell::updater::Source> source(Options options) {
  return std::make_shared<LinuxSource>(std::move(options));
}

}  // namespace tamo_app_lib::updates::package
