// The recordings folder and its files: time, free space, chunk scans, adoption, the
// start-up load with its recovery, activity tokens and the lookup of a recording.
#include <sys/statvfs.h>

#include <algorithm>
#include <system_error>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "engine/platform.hpp"
#include "recorder_core/adts.hpp"
#include "recorder_core/check.hpp"
#include "tamo_recorder/recorder.hpp"
#include "tamo_recorder/tamo_recorder.hpp"

namespace tamo_recorder {

namespace fs = std::filesystem;
namespace check = recorder_core::check;
namespace source = recorder_core::source;
using manifest::State;

// The recordings folder is the lasting record, and the in-memory manifests are rebuilt from it and
// corrected by it. At start-up each suitable folder's manifest is parsed, checked against the
// folder name and recovered with the chunks found on disk; during a session, adoption adds chunks
// of the last section in the same way. A chunk's length comes from scanning its frames, not from
// its name or size. Most failures here skip the item or return a word, so one damaged folder does
// not keep the others from loading.
std::string trim_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

namespace {

std::string name_of(const fs::directory_entry& e) { return base::lossy_utf8(e.path().filename().native()); }

// The chunk's frames fit the recording's rate and track layout.
bool fits(const Manifest& m, std::uint32_t rate, std::uint8_t channels) {
  return rate == source::sample_rate(m.quality) && channels == source::channels(m.tracks);
}

}  // namespace

base::json ok() { return base::json{{"ok", true}}; }
base::json err(std::string_view word) { return base::json{{"error", std::string(word)}}; }

std::uint64_t now_ms() { return macos::clock().now_ms(); }

// Interrupted counts as active: such a recording can still be continued, and start_impl refuses a
// new one until it is stopped or discarded.
bool is_active(State s) { return s == State::Recording || s == State::Paused || s == State::Interrupted; }

bool enough_space(std::uint64_t blocks_available, std::uint64_t fragment_size) {
  std::uint64_t free = 0;
  // A product too large for 64 bits is more than enough.
  if (__builtin_mul_overflow(blocks_available, fragment_size, &free)) return true;
  // Exactly the minimum is still enough. For scale, 1000 blocks of 4096 bytes give 4096000 free
  // bytes.
  return free >= MIN_FREE_BYTES;
}

std::expected<void, Word> check_space(const fs::path& root) {
  // c_str() would end at an embedded NUL, and the space of some other path would be measured.
  if (root.native().find('\0') != std::string::npos) return std::unexpected("storage");
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) != 0) return std::unexpected("storage");
  // f_bavail counts what an unprivileged process may use, in units of f_frsize, so these two
  // belong together.
  if (!enough_space(st.f_bavail, st.f_frsize)) return std::unexpected("storage");
  return {};
}

std::expected<fs::path, Word> root_or_storage(const Inner& inner) {
  if (!inner.root) return std::unexpected("storage");
  return *inner.root;
}

// Reads each chunk file whole, and returns them in directory order, which is unspecified; callers
// that need an order must sort. An unreadable folder gives an empty list.
std::vector<manifest::DiskChunk> disk_chunks(const fs::path& dir) {
  std::vector<manifest::DiskChunk> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = name_of(*it);
    // Temporary files are deleted, not just passed over, so this scan changes the folder.
    if (name.size() >= 4 && name.ends_with(".tmp")) {
      std::error_code rm;
      fs::remove(it->path(), rm);
      continue;
    }
    const auto part = manifest::parse_chunk_file_name(name);
    if (!part) continue;
    const auto bytes = base::read_file(it->path());
    if (!bytes) continue;
    const auto scan = recorder_core::adts::scan(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    // A file without a single whole frame holds no playable audio and is not reported as a chunk.
    if (scan.frames == 0) continue;
    manifest::DiskChunk c;
    c.bytes = bytes->size();
    c.seconds = scan.rate == 0 ? 0.0 : double(scan.frames) * 1024.0 / double(scan.rate);
    c.segment = part->first;
    c.index = part->second;
    c.rate = scan.rate;
    c.channels = scan.channels;
    out.push_back(c);
  }
  return out;
}

// Changes the manifest in memory only; saving is left to the caller, which usually applies an
// event first and then writes once.
void adopt(const fs::path& root, Manifest& m) {
  const auto dir = recording_dir(root, m.meeting_id);
  if (!dir) return;
  const std::uint32_t seg = m.sections.empty() ? 0 : m.sections.back().segment;
  std::vector<manifest::DiskChunk> keep;
  for (const auto& c : disk_chunks(*dir)) {
    if (c.segment == seg && fits(m, c.rate, c.channels)) keep.push_back(c);
  }
  // Chunks must be offered in index order, whatever the directory gave: files 7, 5, 6 are added as
  // 5, 6, 7.
  std::stable_sort(keep.begin(), keep.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  // Chunks the manifest already lists are offered again too, so the result is ignored.
  for (const auto& c : keep) (void)m.add_chunk(c.segment, c.index, c.bytes, now_ms(), c.seconds);
}

std::map<std::string, Manifest> load_all(const fs::path& root) {
  std::map<std::string, Manifest> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = name_of(*it);
    // Only a folder named by a lower-case GUID can hold a recording: the name is the key
    // every later save, adoption and deletion uses.
    if (!check::is_guid(name) || base::ascii_lower(name) != name) continue;
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    const auto bytes = base::read_file(it->path() / std::string(manifest::FILE_NAME));
    if (!bytes) continue;
    auto m = manifest::parse(*bytes);
    // A manifest copied into another recording's folder is left alone, untouched.
    if (!m || !manifest::matches_folder(*m, name)) continue;
    // Written back only when recovery reports a change. A failed save is ignored, and the
    // recovered manifest is still used in memory.
    if (m->recover(disk_chunks(it->path()), now_ms())) (void)save(root, *m);
    std::string id = m->meeting_id;
    out.insert_or_assign(std::move(id), std::move(*m));
  }
  return out;
}

std::string new_activity_token() { return base::random_hex(16); }

std::optional<std::string> restored_activity_token(const fs::path& root,
                                                   const std::map<std::string, Manifest>& manifests) {
  // Only the first active recording counts. If its token is missing or malformed the answer is
  // none, and later recordings are not tried.
  for (const auto& [id, m] : manifests) {
    if (!is_active(m.state)) continue;
    const auto dir = recording_dir(root, m.meeting_id);
    if (!dir) return std::nullopt;
    const auto text = base::read_file(*dir / "activity-token");
    if (!text) return std::nullopt;
    std::string t = trim_space(*text);
    // The token must be exactly 32 hex digits after trimming, so a truncated or edited file is
    // refused.
    if (t.size() != 32 || !std::all_of(t.begin(), t.end(), base::is_hex_digit)) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

// A given id is normalized and must be loaded, in whatever state; callers check the state
// themselves. Without an id the first active recording is meant, so a finished one has to be
// named.
std::expected<std::string, Word> target(const Inner& inner, const std::optional<std::string>& meeting_id) {
  if (meeting_id) {
    auto id = check::meeting_id(*meeting_id);
    if (!id || !inner.manifests.contains(*id)) return std::unexpected("invalid");
    return *id;
  }
  for (const auto& [id, m] : inner.manifests) {
    if (is_active(m.state)) return id;
  }
  return std::unexpected("invalid");
}

std::expected<void, std::error_code> write_token_file(const fs::path& path, std::string_view text) {
  base::WriteOptions opts;
  // Readable and writable by the owner alone, because the file holds a token.
  opts.mode = 0600;
  return base::write_atomic(path, text, opts);
}

bool exclude_from_backup(const fs::path&) {
  // The desktop has no per-file backup exclusion mark.
  return false;
}

}  // namespace tamo_recorder
