// Archive entry names as the installer checks them. Every line of the input is a name:
// an accepted one is relative, has no "." or ".." part and no empty part (but a final
// "/"), and is the top folder "Tamo.app" or lies under "Tamo.app/"; joined to a folder
// it stays inside that folder's "Tamo.app". When the first byte is odd, the names also
// go into a package (a file, or a folder when the name ends in "/", after the entries
// of a good program tree when the second byte is odd; "name<TAB>target" is a symbolic
// link, or a hard link when the second byte has bit 1 set) that is installed over a
// tree in a folder of its own: afterwards that folder holds the tree and nothing else,
// the sentinel beside it is untouched, a refused package left the old tree as it was,
// and an installed one holds no link.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/updates/package.hpp"
#include "fuzz.hpp"
#include "signing.hpp"

namespace fs = std::filesystem;
namespace pkg = tamo_app_lib::updates::package;

namespace {

void check_name(std::string_view name) {
  if (!pkg::safe_entry_path(name)) return;
  FUZZ_CHECK(!name.empty() && name.front() != '/');
  FUZZ_CHECK(name == "Tamo.app" || name.starts_with("Tamo.app/"));
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    FUZZ_CHECK(part != "." && part != "..");
    FUZZ_CHECK(!part.empty());
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const fs::path joined = (fs::path("/unpack") / std::string(name)).lexically_normal();
  const auto rel = joined.lexically_relative("/unpack/Tamo.app");
  FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
}

using updtest::Entry;
using updtest::snapshot;
using updtest::tar_gz;

const fs::path& scratch() { return fuzz::scratch("archive"); }

void install(const std::vector<std::string>& names, std::uint8_t flags) {
  const fs::path lib = scratch() / "lib";
  const fs::path sentinel = scratch() / "sentinel";
  std::error_code ec;
  fs::remove_all(lib, ec);
  fs::remove_all(sentinel, ec);
  fs::create_directories(lib / "Tamo.app" / "Contents" / "MacOS");
  fs::create_directories(sentinel);
  std::ofstream(lib / "Tamo.app" / "Contents" / "MacOS" / "tamo") << "old";
  std::ofstream(sentinel / "kept") << "kept";

  std::vector<Entry> entries;
  if (flags & 1) {
    entries.push_back({"Tamo.app/", Entry::Dir, "", 0755});
    entries.push_back({"Tamo.app/Contents/", Entry::Dir, "", 0755});
    entries.push_back({"Tamo.app/Contents/MacOS/", Entry::Dir, "", 0755});
    entries.push_back({"Tamo.app/Contents/MacOS/tamo", Entry::File, "new", 0755});
  }
  std::vector<std::string> plain_names;
  for (const auto& line : names) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) {
      entries.push_back({line.substr(0, tab), (flags & 2) ? Entry::Hardlink : Entry::Symlink, line.substr(tab + 1)});
      continue;
    }
    plain_names.push_back(line);
    entries.push_back({line, line.ends_with('/') ? Entry::Dir : Entry::File, line.ends_with('/') ? "" : "x"});
  }
  const auto before = snapshot(lib);
  const auto sentinel_before = snapshot(sentinel);
  const auto done = pkg::install_tree(tar_gz(entries), lib / "Tamo.app");

  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(lib)) top.push_back(e.path().filename().string());
  FUZZ_CHECK(top == std::vector<std::string>{"Tamo.app"});
  FUZZ_CHECK(snapshot(sentinel) == sentinel_before);
  std::vector<std::string> at_top;
  for (const auto& e : fs::directory_iterator(scratch())) at_top.push_back(e.path().filename().string());
  std::sort(at_top.begin(), at_top.end());
  FUZZ_CHECK((at_top == std::vector<std::string>{"lib", "sentinel"}));
  if (!done) {
    FUZZ_CHECK(snapshot(lib) == before);
  } else {
    struct stat st {};
    const auto program = lib / "Tamo.app" / "Contents" / "MacOS" / "tamo";
    FUZZ_CHECK(::lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(lib, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      FUZZ_CHECK(!it->is_symlink() && (it->is_directory() || it->is_regular_file()));
      if (it->is_regular_file()) FUZZ_CHECK(fs::hard_link_count(it->path()) == 1);
    }
    // Names of plain ASCII read back from the archive as written: each was accepted.
    for (const auto& n : plain_names) {
      const bool plain = std::all_of(n.begin(), n.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
      if (plain) FUZZ_CHECK(pkg::safe_entry_path(n));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::uint8_t program = in.byte();
  std::vector<std::string> names;
  while (!in.empty() && names.size() < 16) {
    const std::string_view line = in.line();
    check_name(line);
    // The archive keeps C strings: a name stops at its first NUL.
    const std::string name(line.substr(0, line.find('\0')));
    if (!name.empty()) names.push_back(name);
  }
  if (mode & 1) install(names, program);
  return 0;
}
