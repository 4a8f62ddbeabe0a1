// The settings and last-page files, as they are read from disk, and a settings patch
// from the page ("file text" or "file text\npatch"): reading never fails and gives the
// parsed record or the defaults; a record written reads back unchanged; a start path or
// a remembered page is always an app path; an applied patch gives a record that reads
// back as itself.
#include <filesystem>
#include <string>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "fuzz.hpp"
#include "navigation/rules.hpp"
#include "navigation/settings.hpp"

namespace fs = std::filesystem;
namespace settings = tamo_navigation::settings;

namespace {

const fs::path& folder() { return fuzz::scratch("settings"); }

void check_record(const settings::Settings& s) {
  if (s.start_path) FUZZ_CHECK(tamo_navigation::is_app_path(*s.start_path));
  FUZZ_CHECK(settings::Settings::from_json(s.to_json()) == s);
  const auto reread = base::parse_strict(base::dump(s.to_json()));
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(settings::Settings::from_json(*reread) == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view file_text = in.line();
  const std::string_view patch_text = in.rest();

  const fs::path file = settings::settings_path(folder());
  FUZZ_CHECK(base::write_atomic(file, file_text, {.flush = false}).has_value());
  const settings::Settings read = settings::read_settings(file);
  const auto value = base::parse(file_text);
  FUZZ_CHECK(read == (value ? settings::Settings::from_json(*value) : settings::Settings{}));
  check_record(read);
  FUZZ_CHECK(settings::write_settings(file, read).has_value());
  FUZZ_CHECK(settings::read_settings(file) == read);

  if (const auto patch = base::parse(patch_text)) {
    if (const auto patched = settings::Settings::apply_patch(read, *patch)) check_record(*patched);
  }

  // The same text as the last-page file.
  FUZZ_CHECK(base::write_atomic(folder() / settings::LAST_PAGE_FILE, file_text, {.flush = false}).has_value());
  const auto last = settings::load_last_path(folder());
  const std::string start = settings::start_page_or_last(std::nullopt, last);
  if (start != "index.html") {
    FUZZ_CHECK(last.has_value());
    FUZZ_CHECK(settings::remember_ok(*last));
    FUZZ_CHECK(start == settings::start_page(*last));
  }
  return 0;
}
