// Reading and writing the settings and last-page files.
#include <filesystem>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "navigation/settings.hpp"

namespace tamo_navigation::settings {

namespace fs = std::filesystem;

LastPageCache SAVED;

namespace {

// "settings.json" -> "settings.json.tmp", beside the target.
fs::path json_temp(const fs::path& file) {
  fs::path tmp = file;
  tmp += ".tmp";
  return tmp;
}

// The application-data directory holds tokens and recordings too: made private.
std::expected<void, std::error_code> create_parent(const fs::path& file) {
  const fs::path dir = file.parent_path();
  if (dir.empty()) return {};
  return base::ensure_private_dir(dir);
}

// base::read_file (a folder in the file's place reads as nothing), with an allocation
// failure for a huge file also read as an unreadable file: readers never fail.
std::optional<std::string> read_whole(const fs::path& file) {
  try {
    return base::read_file(file);
  } catch (...) {
    return std::nullopt;
  }
}

bool same(const std::optional<std::string>& stored, std::optional<std::string_view> p) {
  if (!stored || !p) return !stored && !p;
  return *stored == *p;
}

}  // namespace

fs::path settings_path(const fs::path& data_dir) { return data_dir / SETTINGS_FILE; }

Settings read_settings(const fs::path& file) {
  const auto text = read_whole(file);
  if (!text) return {};
  const auto value = base::parse(*text);
  if (!value) return {};
  return Settings::from_json(*value);
}

std::expected<void, std::error_code> write_settings(const fs::path& file, const Settings& settings) {
  if (auto dir = create_parent(file); !dir) return dir;
  base::WriteOptions opts;
  opts.mode = 0666;
  opts.flush = true;
  opts.temp = json_temp(file);
  return base::write_atomic(file, base::dump(settings.to_json()), opts);
}

std::optional<std::string> load_last_path(const fs::path& data_dir) {
  const auto text = read_whole(data_dir / LAST_PAGE_FILE);
  if (!text) return std::nullopt;
  const auto value = base::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("path");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void save_last_path(const fs::path& data_dir, std::optional<std::string_view> path) {
  save_last_path(SAVED, data_dir, path);
}

void save_last_path(LastPageCache& cache, const fs::path& data_dir,
                    std::optional<std::string_view> path) {
  std::lock_guard lock(cache.mu);
  if (cache.stored && same(*cache.stored, path)) return;
  const fs::path file = data_dir / LAST_PAGE_FILE;

  if (!path) {
    std::error_code ec;
    const auto st = fs::symlink_status(file, ec);
    if (!ec && fs::exists(st)) {
      fs::remove(file, ec);
      if (ec) return;  // still there: try again next time
    }
    cache.stored.emplace(std::nullopt);
    return;
  }

  if (!base::ensure_private_dir(data_dir)) return;
  base::json doc = base::json::object();
  doc["path"] = std::string(*path);
  base::WriteOptions opts;
  opts.flush = false;
  opts.temp = json_temp(file);
  if (!base::write_atomic(file, base::dump(doc), opts)) return;
  cache.stored.emplace(std::string(*path));
}

}  // namespace tamo_navigation::settings
