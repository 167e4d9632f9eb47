#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/common.h"
#include "support/private_file.h"

namespace fs = std::filesystem;

TEST(PrivateFile, WritesOwnerOnlyAndReplacesAtomically) {
  fixtures::TempDir dir;
  auto target = dir.path() / "paired-devices.json";
  ::umask(0);  // a permissive umask must not widen the mode
  ASSERT_TRUE(support::write_private_file(target, std::string_view("first")));
  ::umask(022);
  EXPECT_EQ(fixtures::file_mode(target), 0600u);
  EXPECT_EQ(*support::read_file(target), "first");

  // Replacing an existing file (even one that was world-readable) leaves 0600 and no temp.
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(support::write_private_file(target, std::string_view("second")));
  EXPECT_EQ(fixtures::file_mode(target), 0600u);
  EXPECT_EQ(*support::read_file(target), "second");
  int n = 0;
  for (auto& e : fs::directory_iterator(dir.path())) { (void)e; ++n; }
  EXPECT_EQ(n, 1);
}

TEST(PrivateFile, FailureLeavesTargetAndNoTemporary) {
  fixtures::TempDir dir;
  // The target is a non-empty directory: the rename fails, the temporary must be removed.
  auto target = dir.path() / "desktop-id";
  fs::create_directories(target / "inner");
  auto r = support::write_private_file(target, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("could not replace"), std::string::npos);
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "desktop-id");

  // Missing parent folder: an error, nothing created.
  auto r2 = support::write_private_file(dir.path() / "nope" / "file.json", std::string_view("x"));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().find("could not create"), std::string::npos);
}

TEST(PrivateFile, ReadFileNamesThePath) {
  auto r = support::read_file("/nonexistent/orbalune/file");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nonexistent/orbalune/file"), std::string::npos);
}
