#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "navigation/settings.hpp"
#include "test_hosts.hpp"

namespace fs = std::filesystem;
namespace st = tamo_navigation::settings;

namespace {

class Folder : public ::testing::Test {
 protected:
  // An empty path would turn dir / "x" into a path relative to the working directory. A fatal
  // failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  // Replaces any earlier content, and binary mode keeps the bytes as given. The stream is a
  // temporary that closes at the end of the statement, so the text is on disk before the next line
  // reads it. The parent folder must already exist.
  static void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // An unreadable file yields a marker text, so a comparison fails with a readable message instead
  // of an exception.
  static std::string get(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

  // Must stay declared before dir: members are initialised in declaration order, and dir is copied
  // from tmp_.path.
  base::testing::TempDir tmp_{"tamo-nav"};
  fs::path dir = tmp_.path;
};

using SettingsFile = Folder;
using LastPage = Folder;

TEST_F(SettingsFile, ReadFallsBackToDefaults) {
  const fs::path file = st::settings_path(dir);
  EXPECT_EQ(file, dir / "settings.json");
  EXPECT_EQ(st::read_settings(file), st::Settings{});  // missing
  // The fourth entry is a complete object followed by a stray word, so a reader that stops at the
  // closing brace would wrongly accept it. "[]" is valid JSON of the wrong kind, and a lone 0xFF
  // byte is never valid UTF-8.
  const std::vector<std::string> broken = {"", "{", "not json", R"({"startPath":"/x"} trailing)",
                                           "[]", "\xFF"};
  for (const auto& text : broken) {
    put(file, text);
    EXPECT_EQ(st::read_settings(file), st::Settings{}) << text;
  }
  EXPECT_EQ(st::read_settings(dir), st::Settings{});  // a folder, not a file
}

TEST_F(SettingsFile, ReadAllowsSurroundingWhiteSpace) {
  const fs::path file = st::settings_path(dir);
  put(file, "\n {\"startPath\":\"/notizen\",\"recorder\":{\"wifiOnly\":true}} \n\n");
  // Starts from the defaults, so the quality and systemAudio keys absent from the text are
  // expected to keep their default values.
  st::Settings want;
  want.start_path = "/notizen";
  want.wifi_only = true;
  EXPECT_EQ(st::read_settings(file), want);
}

TEST_F(SettingsFile, WriteCreatesFolderAndWritesCompactForm) {
  // Neither "a" nor "b" exists yet, so the write has to create two levels before it can open its
  // temporary file.
  const fs::path file = st::settings_path(dir / "a" / "b");
  st::Settings s;
  s.start_path = "/aufgaben";
  s.quality = st::Quality::High;
  ASSERT_TRUE(st::write_settings(file, s));
  // Compared byte for byte, so key order and the lack of white space are part of the format.
  EXPECT_EQ(get(file),
            R"({"recorder":{"quality":"high","systemAudio":false,"wifiOnly":false},"startPath":"/aufgaben"})");
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "settings.json.tmp"));
  EXPECT_EQ(st::read_settings(file), s);

  // Written whole again: the old content is replaced.
  ASSERT_TRUE(st::write_settings(file, st::Settings{}));
  EXPECT_EQ(st::read_settings(file), st::Settings{});
}

TEST_F(SettingsFile, FailedWriteKeepsThePreviousFile) {
  const fs::path file = st::settings_path(dir);
  st::Settings old;
  old.system_audio = true;
  ASSERT_TRUE(st::write_settings(file, old));
  const std::string before = get(file);

  // The temporary file cannot be opened.
  fs::create_directory(dir / "settings.json.tmp");
  // The failure comes before the rename, while the target is still untouched; that is why its old
  // bytes survive.
  auto r = st::write_settings(file, st::Settings{});
  ASSERT_FALSE(r);
  // An error value of 0 would read as success to a caller who looks only at the number.
  EXPECT_NE(r.error().value(), 0);
  EXPECT_EQ(get(file), before);
  fs::remove(dir / "settings.json.tmp");

  // The folder cannot be created.
  put(dir / "plain", "x");
  // Here the parent path exists but is a regular file, so it cannot serve as a folder.
  EXPECT_FALSE(st::write_settings(dir / "plain" / "settings.json", st::Settings{}));
}

TEST_F(SettingsFile, TemporaryFileSitsBesideTheTarget) {
  // A target that is a non-empty folder makes the final rename fail, leaving the
  // temporary file behind under its own name.
  const fs::path file = st::settings_path(dir);
  fs::create_directories(file / "inside");
  ASSERT_FALSE(st::write_settings(file, st::Settings{}));
  EXPECT_TRUE(fs::is_regular_file(dir / "settings.json.tmp"));
  // This is the name that would result from replacing the extension instead of appending to the
  // full file name.
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

TEST_F(SettingsFile, LeftoverTemporaryFileIsTruncated) {
  // A longer temporary file left behind by an earlier failed write must not leave its
  // tail in the new settings file.
  const fs::path file = st::settings_path(dir);
  // Over 1000 bytes, while the new text has 86. Without truncation everything past byte 86 would
  // survive the write and be renamed into place.
  put(dir / "settings.json.tmp", std::string(500, ' ') + "{\"startPath\":\"/alt\"}" + std::string(500, 'x'));
  ASSERT_TRUE(st::write_settings(file, st::Settings{}));
  EXPECT_EQ(get(file), R"({"recorder":{"quality":"voice","systemAudio":false,"wifiOnly":false},"startPath":null})");
}

// Files are created 0666 before the process umask; the folders they make are private
// (0700) whatever the umask: the application-data directory holds tokens too.
TEST_F(SettingsFile, FilesFollowTheUmaskFoldersArePrivate) {
  // The umask belongs to the whole process, so it is fixed for the test and put back before the
  // first ASSERT, which could return early. With 022, a file mode of 0666 becomes 0644.
  const mode_t old = ::umask(022);
  const bool ok = st::write_settings(st::settings_path(dir / "new"), st::Settings{}).has_value();
  st::LastPageCache cache;
  st::save_last_path(cache, dir / "fresh" / "nested", "/notizen");
  ::umask(old);
  ASSERT_TRUE(ok);
  // The mask drops the file type bits and keeps the permissions. A failed stat gives 0, which
  // matches none of the expected modes.
  const auto mode = [](const fs::path& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode(dir / "new" / "settings.json"), 0644u);
  EXPECT_EQ(mode(dir / "new"), 0700u);
  EXPECT_EQ(mode(dir / "fresh" / "nested" / "last-page.json"), 0644u);
  EXPECT_EQ(mode(dir / "fresh" / "nested"), 0700u);
  // The intermediate folder is checked as well, since private rights on the innermost one alone
  // would not be enough.
  EXPECT_EQ(mode(dir / "fresh"), 0700u);
}

TEST_F(LastPage, LoadReturnsAnyPathText) {
  const fs::path file = dir / "last-page.json";
  EXPECT_EQ(st::load_last_path(dir), std::nullopt);
  fs::create_directory(file);  // a folder in its place reads as no page
  EXPECT_EQ(st::load_last_path(dir), std::nullopt);
  fs::remove(file);
  // Loading checks only that "path" is a string. An empty text and one without a leading slash
  // come back unchanged; start_page_or_last decides later whether they can be used.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"path":"/notizen"})", "/notizen"},
      {R"({"path":""})", ""},
      {R"({"path":"notizen","x":1})", "notizen"},
      {R"({"path":5})", std::nullopt},
      {R"({"other":"/x"})", std::nullopt},
      {R"(["/x"])", std::nullopt},
      {R"("/x")", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& [text, out] : cases) {
    put(file, text);
    EXPECT_EQ(st::load_last_path(dir), out) << text;
  }
}

TEST_F(LastPage, SaveWritesOnlyWhatChanged) {
  st::LastPageCache cache;
  const fs::path file = dir / "data" / "last-page.json";
  st::save_last_path(cache, dir / "data", "/notizen");
  EXPECT_EQ(get(file), R"({"path":"/notizen"})");
  EXPECT_FALSE(fs::exists(dir / "data" / "last-page.json.tmp"));
  EXPECT_EQ(st::load_last_path(dir / "data"), "/notizen");

  // The same path again does not touch the disk.
  put(file, "changed elsewhere");
  // The foreign text acts as a marker: it survives only if the cache alone decides and the file is
  // neither read back nor rewritten.
  st::save_last_path(cache, dir / "data", "/notizen");
  EXPECT_EQ(get(file), "changed elsewhere");

  // Another path is written.
  st::save_last_path(cache, dir / "data", "/meetings");
  EXPECT_EQ(get(file), R"({"path":"/meetings"})");

  // No page removes the file, once.
  st::save_last_path(cache, dir / "data", std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  put(file, R"({"path":"/x"})");
  // The cache now holds "no page" as a known state, equal to the request, so the file put back by
  // hand stays.
  st::save_last_path(cache, dir / "data", std::nullopt);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(LastPage, FirstCallAlwaysTouchesTheDisk) {
  const fs::path file = dir / "last-page.json";
  put(file, R"({"path":"/alt"})");
  st::LastPageCache cache;
  // A new cache knows nothing about the disk, which differs from knowing that no page is stored.
  // Treating the two as equal would leave the old file in place.
  st::save_last_path(cache, dir, std::nullopt);
  EXPECT_FALSE(fs::exists(file));

  // No page while the file is absent sets the cache without error.
  st::LastPageCache fresh;
  st::save_last_path(fresh, dir, std::nullopt);
  // The outer optional says whether the disk state is known, the inner one whether a page is
  // stored. The outer must be checked before it is dereferenced.
  ASSERT_TRUE(fresh.stored.has_value());
  EXPECT_EQ(*fresh.stored, std::nullopt);
}

TEST_F(LastPage, FailedWriteIsTriedAgain) {
  st::LastPageCache cache;
  const fs::path file = dir / "last-page.json";
  fs::create_directory(dir / "last-page.json.tmp");  // blocks the temporary file
  st::save_last_path(cache, dir, "/notizen");
  EXPECT_FALSE(fs::exists(file));
  // Had the cache taken the path despite the failure, the identical call below would be skipped as
  // unchanged.
  EXPECT_FALSE(cache.stored.has_value());

  fs::remove(dir / "last-page.json.tmp");
  st::save_last_path(cache, dir, "/notizen");
  EXPECT_EQ(get(file), R"({"path":"/notizen"})");
}

TEST_F(LastPage, FailedRemovalIsTriedAgain) {
  st::LastPageCache cache;
  st::save_last_path(cache, dir, "/notizen");
  const fs::path file = dir / "last-page.json";
  // A non-empty folder in its place cannot be removed.
  fs::remove(file);
  fs::create_directories(file / "inside");
  st::save_last_path(cache, dir, std::nullopt);
  ASSERT_TRUE(cache.stored.has_value());
  // The cache keeps the last state that was reached, so the next request for no page still differs
  // from it and the removal is repeated.
  EXPECT_EQ(*cache.stored, std::optional<std::string>("/notizen"));

  fs::remove_all(file);
  put(file, R"({"path":"/notizen"})");
  st::save_last_path(cache, dir, std::nullopt);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LastPage, LeftoverTemporaryFileIsTruncated) {
  st::LastPageCache cache;
  put(dir / "last-page.json.tmp", R"({"path":"/a-much-longer-path-from-before"} and more)");
  st::save_last_path(cache, dir, "/x");
  EXPECT_EQ(get(dir / "last-page.json"), R"({"path":"/x"})");
  EXPECT_EQ(st::load_last_path(dir), "/x");
}

TEST_F(LastPage, FolderThatCannotBeCreated) {
  st::LastPageCache cache;
  put(dir / "plain", "x");
  st::save_last_path(cache, dir / "plain", "/notizen");
  // The outcome of the save is read from the cache, which must stay unset after a failure.
  EXPECT_FALSE(cache.stored.has_value());
}

TEST_F(LastPage, ProcessWideCache) {
  st::save_last_path(dir, "/aufgaben");
  EXPECT_EQ(st::load_last_path(dir), "/aufgaben");
  // SAVED outlives this test, so a later two-argument save in the same process starts from
  // "/aufgaben". Its value is read under its own mutex.
  std::lock_guard lock(st::SAVED.mu);
  ASSERT_TRUE(st::SAVED.stored.has_value());
  EXPECT_EQ(*st::SAVED.stored, std::optional<std::string>("/aufgaben"));
}

}  // namespace
