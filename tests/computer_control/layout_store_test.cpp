// The layout store against real files: what load keeps, what save and reset write or refuse,
// and that concurrent writers neither tear the file nor lose an update.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "computer_control/layout_store.h"
#include "fixtures/common.h"

namespace computer_control {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

ComputerPlacement placed(std::string id, double x, double y) {
  return ComputerPlacement{id, "Computer " + id, x, y, 1, 1, true};
}

const std::string kSixPlacements = R"({"computers":[
  {"id":"a","name":"A","x":1,"y":0},{"id":"b","name":"B","x":-1,"y":0},{"id":"c","name":"C","x":0,"y":-1},
  {"id":"d","name":"D","x":0,"y":1},{"id":"e","name":"E","x":2,"y":0},{"id":"f","name":"F","x":3,"y":0}]})";

TEST(LayoutStoreLoad, Matrix) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool directory = false;
    std::optional<std::string> error;    // the kept error, or its beginning when it ends with ": "
    std::size_t placements = 0;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, false, std::nullopt, 0},
      {"a directory in place of the file", std::nullopt, true, "Saved computer layout cannot be read: Is a directory",
       0},
      {"a syntax error", "{\"computers\": [", false, "Saved computer layout cannot be read: ", 0},
      {"a repeated key", R"({"computers":[],"computers":[]})", false, "Saved computer layout cannot be read: ", 0},
      {"a wrong type", R"({"computers":[{"id":"a","name":"A","x":"1","y":0}]})", false,
       "Saved computer layout cannot be read: ", 0},
      {"six placements", kSixPlacements, false, "A layout supports up to 5 linked computers", 0},
      {"an overlap", R"({"computers":[{"id":"a","name":"Alpha","x":0.5,"y":0}]})", false,
       "Alpha overlaps another computer", 0},
      {"no computers key", R"({"something":"else"})", false, std::nullopt, 0},
      {"two placements", R"({"computers":[{"id":"a","name":"A","x":1,"y":0},{"id":"b","name":"B","x":2,"y":0,"enabled":true}]})",
       false, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    fixtures::TempDir dir;
    const fs::path file = dir.path() / kLayoutFile;
    if (c.directory) fs::create_directory(file);
    if (c.content) put(file, *c.content);
    const auto store = ComputerLayoutStore::load_from(file);
    EXPECT_EQ(store.get().computers.size(), c.placements) << c.what;
    auto read = store.read();
    if (!c.error) {
      EXPECT_FALSE(store.load_error()) << c.what << ": " << *store.load_error();
      ASSERT_TRUE(read) << c.what;
      EXPECT_EQ(read->computers.size(), c.placements) << c.what;
      continue;
    }
    ASSERT_TRUE(store.load_error()) << c.what;
    if (c.error->ends_with(": ")) {
      EXPECT_TRUE(store.load_error()->starts_with(*c.error)) << c.what << ": " << *store.load_error();
      EXPECT_GT(store.load_error()->size(), c.error->size()) << c.what;
    } else {
      EXPECT_EQ(*store.load_error(), *c.error) << c.what;
    }
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), *store.load_error()) << c.what;
    // Saving refuses with the same text and leaves the file as it was.
    const std::string before = c.directory ? "" : slurp(file);
    auto saved = store.save(ComputerLayout{{placed("z", 1, 0)}});
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error(), *store.load_error()) << c.what;
    if (!c.directory) { EXPECT_EQ(slurp(file), before) << c.what; }
  }
}

TEST(LayoutStoreLoad, NoConfigurationDirectory) {
  fixtures::ScopedEnv config("ORBALUNE_CONFIG_DIR", std::nullopt);
  fixtures::ScopedEnv home("HOME", std::nullopt);
  const auto store = ComputerLayoutStore::load();
  EXPECT_FALSE(store.path());
  EXPECT_EQ(store.read().error(), "Configuration directory unavailable");
  EXPECT_EQ(store.save(ComputerLayout{}).error(), "Configuration directory unavailable");
  EXPECT_EQ(store.reset().error(), "configuration directory unavailable");
  EXPECT_EQ(store.read().error(), "Configuration directory unavailable");
}

TEST(LayoutStoreLoad, FromTheConfigurationDirectory) {
  fixtures::TempConfigDir config;
  put(config.path() / "computer-layout.json", R"({"computers":[{"id":"a","name":"A","x":-1,"y":0}]})");
  const auto store = ComputerLayoutStore::load();
  EXPECT_EQ(store.path(), config.path() / "computer-layout.json");
  EXPECT_EQ(store.get().computers, (std::vector{ComputerPlacement{"a", "A", -1, 0, 1, 1, false}}));
}

TEST(LayoutStoreSave, WritesThePrivateFileAndMemory) {
  fixtures::TempDir dir;
  const fs::path file = dir.path() / "nested" / "deeper" / kLayoutFile;
  const auto store = ComputerLayoutStore::load_from(file);
  const ComputerLayout next{{placed("b", 1, 0)}};
  auto saved = store.save(next);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, next);
  EXPECT_EQ(store.get(), next);
  EXPECT_EQ(fixtures::file_mode(file), 0600u);
  EXPECT_EQ(slurp(file), layout_file_text(next));
  // A copy of the handle sees the same layout.
  const ComputerLayoutStore copy = store;
  EXPECT_EQ(copy.get(), next);
  EXPECT_EQ(ComputerLayoutStore::load_from(file).get(), next);
}

TEST(LayoutStoreSave, RefusalsChangeNeitherFileNorMemory) {
  fixtures::TempDir dir;
  const fs::path file = dir.path() / kLayoutFile;
  const auto store = ComputerLayoutStore::load_from(file);
  const ComputerLayout first{{placed("b", 1, 0)}};
  ASSERT_TRUE(store.save(first));
  const std::string before = slurp(file);

  auto overlap = store.save(ComputerLayout{{ComputerPlacement{"b", "Bravo", 0.96, 0, 1, 1, true}}});
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error(), "Bravo overlaps another computer");
  auto six = store.save(ComputerLayout{{placed("a", 1, 0), placed("b", -1, 0), placed("c", 0, -1), placed("d", 0, 1),
                                        placed("e", 2, 0), placed("f", 3, 0)}});
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "A layout supports up to 5 linked computers");
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(store.get(), first);

  // The file cannot be written: its folder is gone and a regular file stands in its place.
  fs::remove_all(dir.path());
  fs::create_directories(dir.path().parent_path());
  put(dir.path(), "not a folder");
  auto blocked = store.save(ComputerLayout{{placed("c", -1, 0)}});
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
  EXPECT_EQ(store.get(), first);
  auto reset = store.reset();
  EXPECT_FALSE(reset);
  EXPECT_EQ(store.get(), first);
  fs::remove(dir.path());
}

TEST(LayoutStoreSave, ARegularFileAsTheParentFolder) {
  // Nothing can be under a regular file: it loads as missing, and every write fails with the
  // system's text, changing nothing.
  fixtures::TempDir dir;
  put(dir.path() / "plain", "x");
  const auto store = ComputerLayoutStore::load_from(dir.path() / "plain" / kLayoutFile);
  ASSERT_FALSE(store.load_error()) << *store.load_error();
  auto saved = store.save(ComputerLayout{{placed("b", 1, 0)}});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("ot a directory"), std::string::npos) << saved.error();
  EXPECT_TRUE(store.get().computers.empty());
  EXPECT_FALSE(store.place_linked_computer("b", "B"));
  EXPECT_FALSE(store.reset());
  EXPECT_EQ(slurp(dir.path() / "plain"), "x");
}

TEST(LayoutStoreSave, PathWithoutAParent) {
  const auto store = ComputerLayoutStore::load_from(fs::path(kLayoutFile));
  // Nothing is at the relative name in the test's folder.
  ASSERT_FALSE(store.load_error());
  EXPECT_EQ(store.save(ComputerLayout{}).error(), "invalid layout path");
  EXPECT_EQ(store.reset().error(), "invalid layout path");
}

TEST(LayoutStoreReset, ClearsAKeptErrorAndEmptiesTheFile) {
  fixtures::TempDir dir;
  const fs::path file = dir.path() / kLayoutFile;
  put(file, kSixPlacements);
  const auto store = ComputerLayoutStore::load_from(file);
  ASSERT_EQ(store.read().error(), "A layout supports up to 5 linked computers");
  ASSERT_TRUE(store.reset());
  EXPECT_FALSE(store.load_error());
  ASSERT_TRUE(store.read());
  EXPECT_TRUE(store.read()->computers.empty());
  EXPECT_EQ(slurp(file), "{\n  \"computers\": []\n}");
  EXPECT_EQ(fixtures::file_mode(file), 0600u);
  EXPECT_TRUE(store.save(ComputerLayout{{placed("b", 1, 0)}}));
}

TEST(LayoutStoreConcurrency, TwoSaversEachLeaveACompleteFile) {
  fixtures::TempDir dir;
  const fs::path file = dir.path() / kLayoutFile;
  const auto store = ComputerLayoutStore::load_from(file);
  const ComputerLayout left{{placed("w", -1, 0)}};
  const ComputerLayout right{{placed("b", 1, 0), placed("c", 2, 0)}};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto now = ComputerLayoutStore::load_from(file);
      if (now.load_error()) ++torn;
      const auto got = now.get();
      if (!(got == left || got == right || got.computers.empty())) ++torn;
    }
  });
  auto saver = [&](const ComputerLayout& layout) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(store.save(layout));
  };
  std::thread a(saver, left), b(saver, right);
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Memory and file agree on whichever came last.
  EXPECT_EQ(ComputerLayoutStore::load_from(file).get(), store.get());
}

TEST(LayoutStoreUpdate, NoPlacementIsLostBetweenConcurrentWriters) {
  fixtures::TempDir dir;
  const fs::path file = dir.path() / kLayoutFile;
  const auto store = ComputerLayoutStore::load_from(file);
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i)
    threads.emplace_back([&, i] {
      auto placed_now = store.place_linked_computer("id" + std::to_string(i), "Name " + std::to_string(i));
      ASSERT_TRUE(placed_now) << placed_now.error();
      EXPECT_TRUE(*placed_now);
    });
  for (auto& t : threads) t.join();
  const auto layout = store.get();
  EXPECT_EQ(layout.computers.size(), 5u);
  EXPECT_TRUE(layout.validate());
  EXPECT_EQ(ComputerLayoutStore::load_from(file).get(), layout);
  for (const auto& p : layout.computers) EXPECT_TRUE(p.enabled);

  // Placing one that is already there keeps its place and writes nothing (a write would put a
  // new file in place).
  auto inode = [&] {
    struct stat st{};
    ::stat(file.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  auto again = store.place_linked_computer("id3", "Renamed");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(store.get(), layout);
  EXPECT_EQ(inode(), before);

  // A sixth: no room, nothing saved.
  auto sixth = store.place_linked_computer("id5", "Name 5");
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), "You can link up to 5 computers");
  EXPECT_EQ(store.get(), layout);
}

TEST(LayoutStoreUpdate, RemovingReflowsAndSaves) {
  fixtures::TempDir dir;
  const fs::path file = dir.path() / kLayoutFile;
  const auto store = ComputerLayoutStore::load_from(file);
  ASSERT_TRUE(store.save(ComputerLayout{{placed("a", 1, 0), placed("b", 2, 0)}}));
  auto reduced = store.remove_computer("a");
  ASSERT_TRUE(reduced) << reduced.error();
  EXPECT_EQ(reduced->computers, (std::vector{placed("b", 1, 0)}));
  EXPECT_EQ(ComputerLayoutStore::load_from(file).get(), *reduced);
  // A kept load error refuses before anything is computed.
  put(file, "{");
  const auto damaged = ComputerLayoutStore::load_from(file);
  EXPECT_TRUE(damaged.remove_computer("b").error().starts_with("Saved computer layout cannot be read: "));
  EXPECT_TRUE(damaged.place_linked_computer("x", "X").error().starts_with("Saved computer layout cannot be read: "));
  EXPECT_EQ(slurp(file), "{");
}

}  // namespace
}  // namespace computer_control
