/*
 * Checks the file helpers against a real file system, each test in its own TempDir. The write
 * tests look at the temporary sibling as well as the target, because stale files, permissions and
 * links at that name could leak into the result. The folder tests check exact permission bits and
 * that unsuitable paths are refused.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using base::testing::TempDir;

// Follows links, so a link has to be tested for separately. A failed stat leaves the zeroed struct
// and gives 0. The mask drops the set-ID and sticky bits.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(TempSibling, ReplacesExtensionOrAppends) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/r/manifest.json", "/r/manifest.tmp"},
      {"/r/upload-token", "/r/upload-token.tmp"},
      {"/r/s0-1.aac", "/r/s0-1.tmp"},
      {"/r/a.b.c", "/r/a.b.tmp"},
  };
  for (auto& c : cases) EXPECT_EQ(base::temp_sibling(c.in), fs::path(c.out)) << c.in;
}

TEST(WriteAtomic, WritesReplacesAndLeavesNoTemporary) {
  TempDir d;
  auto target = d.path / "settings.json";
  ASSERT_TRUE(base::write_atomic(target, "one"));
  // The explicit length of 9 carries the zero byte and what follows it; a plain C string would end
  // after "two".
  ASSERT_TRUE(base::write_atomic(target, std::string("two\0bytes", 9)));
  EXPECT_EQ(base::read_file(target), std::string("two\0bytes", 9));
  // The name temp_sibling gives for settings.json.
  EXPECT_FALSE(fs::exists(d.path / "settings.tmp"));
}

TEST(WriteAtomic, PrivateModeAppliesEvenOverAnOldTemporary) {
  TempDir d;
  auto target = d.path / "upload-token";
  // A left-over temporary file from an earlier failure, readable by everyone.
  { std::ofstream(d.path / "upload-token.tmp") << "old"; }
  ::chmod((d.path / "upload-token.tmp").c_str(), 0644);
  // Opening an existing file does not apply a creation mode, so simply reusing the old temporary
  // would leave the target at 0644.
  ASSERT_TRUE(base::write_atomic(target, "secret", {.mode = 0600}));
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(WriteAtomic, ALinkAtTheTemporaryNameIsNotFollowed) {
  TempDir d;
  auto target = d.path / "upload-token";
  auto elsewhere = d.path / "elsewhere";
  { std::ofstream(elsewhere) << "theirs"; }
  auto dangling = d.path / "not-yet";
  // A link to an existing file, and one to a file the write would have created.
  for (const auto& to : {elsewhere, dangling}) {
    // The link cannot be created while the name is taken. remove deletes a link itself, not the
    // file it points to.
    fs::remove(d.path / "upload-token.tmp");
    fs::create_symlink(to, d.path / "upload-token.tmp");
    ASSERT_TRUE(base::write_atomic(target, "secret", {.mode = 0600})) << to;
    EXPECT_EQ(base::read_file(target), "secret");
    // Renaming a link into place would make the target a link, and reading through it could still
    // give the right content.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(mode_of(target), 0600u);
  }
  EXPECT_EQ(base::read_file(elsewhere), "theirs");
  EXPECT_FALSE(fs::exists(dangling));
  // symlink_status looks at the link itself; a plain exists follows it and would miss a left-over
  // dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.path / "upload-token.tmp")));
}

TEST(WriteAtomic, MissingFolderFails) {
  TempDir d;
  // The parent folder is not created on the way.
  auto r = base::write_atomic(d.path / "missing" / "f.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(EnsurePrivateDir, CreatesNestedFoldersPrivate) {
  TempDir d;
  auto dir = d.path / "a" / "b";
  ASSERT_TRUE(base::ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // The folder made on the way must be private too, not just the last one.
  EXPECT_EQ(mode_of(d.path / "a"), 0700u);
  EXPECT_TRUE(base::ensure_private_dir(dir));  // present: fine
  ASSERT_TRUE(base::write_atomic(d.path / "file", "x"));
  EXPECT_FALSE(base::ensure_private_dir(d.path / "file"));
}

TEST(NarrowToPrivate, TakesGroupAndOthersRightsFromAFolderOfOurs) {
  TempDir d;
  const auto dir = d.path / "data";
  fs::create_directory(dir);
  fs::create_directory(dir / "inner");
  // 02750 carries the set-group-ID bit, which must go as well; 0700 checks that an already private
  // folder is accepted.
  for (unsigned mode : {0755u, 0777u, 02750u, 0700u}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    ASSERT_TRUE(base::narrow_to_private(dir)) << std::oct << mode;
    struct stat st{};
    ::stat(dir.c_str(), &st);
    // Masked with 07777 instead of using mode_of, which would hide that bit.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << mode;
  }
  // Only the folder itself: what it holds is private through it.
  ASSERT_EQ(::chmod((dir / "inner").c_str(), 0755), 0);
  ASSERT_TRUE(base::narrow_to_private(dir));
  EXPECT_EQ(mode_of(dir / "inner"), 0755u);
  // Missing stays missing; a file is not a folder.
  EXPECT_TRUE(base::narrow_to_private(d.path / "missing"));
  EXPECT_FALSE(fs::exists(d.path / "missing"));
  ASSERT_TRUE(base::write_atomic(d.path / "file", "x"));
  EXPECT_FALSE(base::narrow_to_private(d.path / "file"));
  // Another user's folder is left as it is (only root can make one here).
  if (::geteuid() == 0) {
    const auto theirs = d.path / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // Root could change this folder's mode, so the refusal must come from the owner, not from a
    // failing chmod.
    EXPECT_FALSE(base::narrow_to_private(theirs));
    EXPECT_EQ(mode_of(theirs), 0755u);
  }
}

TEST(ReadFile, MissingIsNothing) {
  TempDir d;
  EXPECT_FALSE(base::read_file(d.path / "nope"));
  EXPECT_FALSE(base::read_file(d.path));  // a folder is not a file, and does not throw
}
