/*
 * Checks that TempDir makes distinct, empty, private folders and deletes them at the end of their
 * scope, for two name prefixes.
 */
#include "base/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(TempDir, MakesAFreshPrivateFolderAndRemovesItWithItsContents) {
  struct Case {
    const char* prefix;
    const char* name_start;
  } cases[] = {{"tamo-a", "tamo-a-"}, {"tamo-b", "tamo-b-"}};
  for (const auto& c : cases) {
    fs::path kept;
    {
      base::testing::TempDir a(c.prefix);
      // Same prefix on purpose: the names must still differ.
      base::testing::TempDir b(c.prefix);
      ASSERT_FALSE(a.path.empty());
      EXPECT_NE(a.path, b.path);
      EXPECT_TRUE(fs::is_directory(a.path));
      EXPECT_TRUE(fs::is_empty(a.path));
      EXPECT_EQ(a.path.parent_path(), fs::temp_directory_path());
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(a.path.filename().string().rfind(c.name_start, 0), 0u) << a.path;
      struct stat st{};
      ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      fs::create_directories(a.path / "sub");
      std::ofstream(a.path / "sub" / "file") << "x";
      // The path is copied out, since it is checked after the owner is gone.
      kept = a.path;
    }
    EXPECT_FALSE(fs::exists(kept));
  }
}
