#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <vector>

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
  EXPECT_NE(r.error().message.find("/nonexistent/orbalune/file"), std::string::npos);
  EXPECT_TRUE(r.error().missing);
}

// Whatever a user or another program leaves under a file's name is refused unread, and a write
// never waits on it either; a regular file is read up to the size limit.
TEST(PrivateFile, OnlyRegularFilesAreReadOrWritten) {
  using fixtures::SpecialFile;
  struct Case {
    SpecialFile kind;
    const char* reason;
  };
  for (const Case c : {Case{SpecialFile::fifo, "not a regular file"}, Case{SpecialFile::socket, "not a regular file"},
                       Case{SpecialFile::directory, "Is a directory"}}) {
    SCOPED_TRACE(fixtures::special_file_name(c.kind));
    fixtures::TempDir dir;
    const auto path = dir.path() / "store.json";
    fixtures::place_special_file(path, c.kind);
    auto read = support::read_file(path);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().missing);
    EXPECT_EQ(read.error().reason, c.reason);
    EXPECT_EQ(read.error().message, "could not read " + path.string() + ": " + c.reason);
    EXPECT_FALSE(support::read_file_bytes(path));
    auto written = support::write_file(path, "{}");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.reason);
    EXPECT_EQ(fs::symlink_status(path).type(), c.kind == SpecialFile::fifo       ? fs::file_type::fifo
                                               : c.kind == SpecialFile::socket ? fs::file_type::socket
                                                                               : fs::file_type::directory);
  }

  fixtures::TempDir dir;
  const auto path = dir.path() / "store.json";
  ASSERT_TRUE(support::write_file(path, "12345"));
  EXPECT_EQ(*support::read_file(path, 5), "12345");
  EXPECT_EQ(*support::read_file_bytes(path), (std::vector<std::uint8_t>{'1', '2', '3', '4', '5'}));
  auto capped = support::read_file(path, 4);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().reason, "larger than 4 bytes");
  // Through a symbolic link is fine; a link that leads nowhere is a missing file.
  fs::create_symlink(path, dir.path() / "link.json");
  EXPECT_EQ(*support::read_file(dir.path() / "link.json"), "12345");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling.json");
  EXPECT_TRUE(support::read_file(dir.path() / "dangling.json").error().missing);
}

// Setting aside keeps a directory, FIFO or socket usable by whoever owns it: only a regular
// file (which may hold tokens) is narrowed to its owner.
TEST(PrivateFile, SetAsideNarrowsOnlyRegularFiles) {
  using fixtures::SpecialFile;
  for (const SpecialFile kind : {SpecialFile::fifo, SpecialFile::socket, SpecialFile::directory}) {
    SCOPED_TRACE(fixtures::special_file_name(kind));
    fixtures::TempDir dir;
    const auto path = dir.path() / "paired-devices.json";
    fixtures::place_special_file(path, kind);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    auto aside = support::set_aside_file(path);
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(fixtures::file_mode(*aside), 0755u);
  }
  fixtures::TempDir dir;
  const auto path = dir.path() / "paired-devices.json";
  ASSERT_TRUE(support::write_file(path, "{broken"));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto aside = support::set_aside_file(path);
  ASSERT_TRUE(aside);
  EXPECT_EQ(fixtures::file_mode(*aside), 0600u);
}

// ---- What interrupted writes leave -------------------------------------------------------------

TEST(PrivateFile, TemporaryNamesAreKnownByTheirTargetsStem) {
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  struct Case {
    std::string name, stem;
    bool temporary;
  };
  const Case cases[] = {
      {"paired-devices." + uuid + ".tmp", "paired-devices", true},
      {"desktop-id." + uuid + ".tmp", "desktop-id", true},
      {"a.b." + uuid + ".tmp", "a.b", true},
      {"paired-devices." + uuid + ".tmp", "paired", false},             // another store's
      {"paired-devices." + uuid + ".tmp", "paired-devices.", false},
      {"paired-devices." + uuid, "paired-devices", false},             // no ".tmp"
      {"paired-devices." + uuid + ".tmp.bak", "paired-devices", false},
      {"paired-devices-" + uuid + ".tmp", "paired-devices", false},     // no dot before the UUID
      {"paired-devices.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp", "paired-devices", false},
      {"paired-devices.0f1e2d3c4b5a497886950a4b3c2d1e0f9.tmp", "paired-devices", false},  // no dashes
      {"paired-devices.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f.tmp", "paired-devices", false},
      {"paired-devices.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg.tmp", "paired-devices", false},
      {uuid + ".tmp", "", false},                                       // no stem at all
  };
  for (const auto& c : cases) EXPECT_EQ(support::is_temporary_sibling_name(c.name, c.stem), c.temporary) << c.name;
  // What the writer itself would use.
  for (const char* target : {"paired-devices.json", "desktop-id", "transport-identity-key.der"}) {
    const fs::path tmp = support::temporary_sibling(fs::path("/config") / target);
    EXPECT_EQ(tmp.parent_path(), "/config");
    EXPECT_TRUE(support::is_temporary_sibling_name(tmp.filename().string(), fs::path(target).stem().string())) << tmp;
  }
}

TEST(PrivateFile, StaleTemporariesOfOneStoreGoAndNothingElse) {
  fixtures::TempDir dir;
  const fs::path target = dir.path() / "paired-devices.json";
  auto touch = [](const fs::path& p) { ASSERT_TRUE(support::write_private_file(p, std::string_view("x"))); };
  const fs::path stale_a = support::temporary_sibling(target), stale_b = support::temporary_sibling(target);
  touch(stale_a);
  touch(stale_b);
  touch(target);
  const fs::path other_store = support::temporary_sibling(dir.path() / "obs.json");
  touch(other_store);
  const fs::path similar = dir.path() / (stale_a.filename().string() + ".bak");
  touch(similar);
  // A folder and a link named as temporaries are not files the writer left.
  const fs::path folder = support::temporary_sibling(target);
  fs::create_directories(folder);
  const fs::path link = support::temporary_sibling(target);
  fs::create_symlink(target, link);

  EXPECT_EQ(support::remove_stale_temporaries(target), 2u);
  EXPECT_FALSE(fs::exists(stale_a));
  EXPECT_FALSE(fs::exists(stale_b));
  for (const auto& kept : {target, other_store, similar, folder}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(link));
  // Nothing left to remove, and a missing folder is no error.
  EXPECT_EQ(support::remove_stale_temporaries(target), 0u);
  EXPECT_EQ(support::remove_stale_temporaries(dir.path() / "missing" / "obs.json"), 0u);
}

TEST(PrivateFile, StaleTemporariesOfAFolderOfStoresGoByTheirStems) {
  fixtures::TempDir dir;
  auto touch = [](const fs::path& p) { ASSERT_TRUE(support::write_private_file(p, std::string_view("x"))); };
  const fs::path icon = support::temporary_sibling(dir.path() / "app-icon-1.png");
  const fs::path other = support::temporary_sibling(dir.path() / "notes.txt");
  touch(icon);
  touch(other);
  touch(dir.path() / "app-icon-1.png");
  EXPECT_EQ(support::remove_stale_temporaries_in(dir.path(), [](std::string_view stem) { return stem.starts_with("app-icon-"); }),
            1u);
  EXPECT_FALSE(fs::exists(icon));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(dir.path() / "app-icon-1.png"));
}
