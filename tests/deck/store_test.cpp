// deck-profiles.json: its form on disk, what start-up adopts, and that a file the program
// cannot use is never destroyed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "deck/deck.h"
#include "fixtures/common.h"
#include "server/model.h"
#include "support/private_file.h"

using support::json;

namespace {

constexpr const char* kFile = "deck-profiles.json";

std::string read(const std::filesystem::path& p) { return *support::read_file(p); }
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The files of a folder whose name begins with `prefix`.
std::vector<std::filesystem::path> files_with_prefix(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// A valid stored deck with an extra key on a page and one inside an action.
const char* kStored = R"({
  "activeProfileId": "studio",
  "profiles": [
    {"id": "studio", "name": "Studio", "activePageId": "p2", "unknown": true,
     "pages": [
       {"id": "p1", "name": "One", "columns": 3, "buttons": [], "extraPageKey": 1},
       {"id": "p2", "name": "Two", "columns": 2, "buttons": [
         {"id": "rec", "label": "Rec", "iconAssetId": null, "color": "#ff0000",
          "actions": [{"type": "hotkey", "keys": ["primary", "r"], "note": "kept"}]}
       ]}
     ]}
  ]
})";

}  // namespace

TEST(DeckFile, IsWrittenPrettyInDeclaredOrderOwnerOnlyWithoutTrailingNewline) {
  fixtures::TempConfigDir config;
  server::Model model("desktop");
  deck::DeckFile file;
  ASSERT_TRUE(deck::save_deck_config(model, file));
  const auto path = config.path() / kFile;
  const std::string text = read(path);
  EXPECT_EQ(fixtures::file_mode(path), 0600u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("{\n  \"activeProfileId\": \"default\",\n  \"profiles\": [\n    {\n      \"id\": \"default\","))
      << text;
  // Button keys in declared order, action keys sorted.
  EXPECT_NE(text.find(R"("id": "copy",
              "label": "Copy",
              "iconAssetId": "builtin:copy",
              "color": "#4b3b69",
              "actions": [
                {
                  "keys": [
                    "primary",
                    "c"
                  ],
                  "type": "hotkey")"),
            std::string::npos)
      << text;
  auto back = deck::read_deck_file(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->profiles, model.app_state.profiles);
}

TEST(DeckFile, StartUpAdoptsAValidFileAndTheNextSaveDropsOnlyRecordKeys) {
  fixtures::TempConfigDir config;
  write(config.path() / kFile, kStored);
  server::Model model("desktop");
  deck::DeckFile file;
  deck::adopt_stored_deck(model, deck::read_stored_deck(file));
  ASSERT_EQ(model.app_state.active_profile_id, "studio");
  const auto& button = model.app_state.profiles[0].pages[1].buttons[0];
  EXPECT_FALSE(button.icon_asset_id.has_value());
  ASSERT_TRUE(deck::save_deck_config(model, file));
  const std::string text = read(config.path() / kFile);
  EXPECT_EQ(text.find("extraPageKey"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find("iconAssetId"), std::string::npos) << "a button without a picture has no iconAssetId";
  EXPECT_NE(text.find(R"("note": "kept")"), std::string::npos);
  EXPECT_TRUE(files_with_prefix(config.path(), "deck-profiles.json.unreadable-").empty());
}

TEST(DeckFile, AFileThatIsNotAdoptedIsKeptAndSetAsideByTheFirstSave) {
  const std::string valid = kStored;
  std::string duplicate = valid;
  duplicate.replace(duplicate.find("\"activeProfileId\": \"studio\""), 27,
                    "\"activeProfileId\": \"studio\", \"activeProfileId\": \"studio\"");
  std::string no_active_page = valid;
  no_active_page.replace(no_active_page.find("\"activePageId\": \"p2\", "), 22, "");
  std::string broken_rule = valid;
  broken_rule.replace(broken_rule.find("#ff0000"), 7, "red");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"activeProfileId\": "},
      {"a key twice", duplicate},
      {"a profile without activePageId", no_active_page},
      {"a broken rule", broken_rule},
      {"not an object", "[]"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    fixtures::TempConfigDir config;
    fixtures::LogCapture logs;
    const auto path = config.path() / kFile;
    write(path, text);
    server::Model model("desktop");
    deck::DeckFile file;
    deck::adopt_stored_deck(model, deck::read_stored_deck(file));
    EXPECT_EQ(model.app_state.profiles, server::default_deck().profiles);
    EXPECT_EQ(read(path), text) << "start-up leaves the file alone";
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].starts_with("[brisquell] deck-profiles.json is not used (")) << logs.lines()[0];

    ASSERT_TRUE(deck::save_deck_config(model, file));
    auto kept = files_with_prefix(config.path(), "deck-profiles.json.unreadable-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), text);
    EXPECT_EQ(fixtures::file_mode(kept[0]), 0600u);
    EXPECT_TRUE(deck::read_deck_file(read(path)));
    // Later saves simply replace the new file.
    ASSERT_TRUE(deck::save_deck_config(model, file));
    EXPECT_EQ(files_with_prefix(config.path(), "deck-profiles.json.unreadable-").size(), 1u);
  }
}

TEST(DeckFile, AnUnreadableFileIsKeptToo) {
  fixtures::TempConfigDir config;
  const auto path = config.path() / kFile;
  std::filesystem::create_directory(path);  // reading it fails
  write(path / "inside", "x");
  server::Model model("desktop");
  deck::DeckFile file;
  deck::adopt_stored_deck(model, deck::read_stored_deck(file));
  EXPECT_EQ(model.app_state.active_profile_id, "default");
  ASSERT_TRUE(deck::save_deck_config(model, file));
  auto kept = files_with_prefix(config.path(), "deck-profiles.json.unreadable-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0] / "inside"), "x");
}

// A kept file that cannot be renamed aside is never written over: here the aside name would be
// longer than the system allows for a path.
TEST(DeckFile, ASaveRefusesWhenTheUnusedFileCannotBeSetAside) {
  fixtures::TempDir root;
  std::filesystem::path dir = root.path();
  while (dir.string().size() < 3850) dir /= std::string(200, 'd');
  dir /= std::string(4060 - dir.string().size() - 1, 'e');
  ASSERT_EQ(dir.string().size(), 4060u);
  std::filesystem::create_directories(dir);
  fixtures::ScopedEnv env("ORBALUNE_CONFIG_DIR", dir.string());
  const auto path = dir / kFile;
  write(path, "not json");
  server::Model model("desktop");
  deck::DeckFile file;
  deck::adopt_stored_deck(model, deck::read_stored_deck(file));
  auto saved = deck::save_deck_config(model, file);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("failed to save deck configuration at \"" + path.string() +
                                        "\": the unused deck-profiles.json in its place could not be set aside: "))
      << saved.error();
  EXPECT_EQ(read(path), "not json");
}

TEST(DeckFile, SaveErrors) {
  {
    fixtures::ScopedEnv no_dir("ORBALUNE_CONFIG_DIR", std::nullopt);
    fixtures::ScopedEnv no_home("HOME", std::nullopt);
    server::Model model("desktop");
    deck::DeckFile file;
    EXPECT_EQ(deck::save_deck_config(model, file).error(), "configuration directory unavailable");
  }
  {
    fixtures::TempConfigDir config;
    const auto path = config.path() / kFile;
    std::filesystem::create_directory(path);
    write(path / "inside", "x");
    server::Model model("desktop");
    deck::DeckFile file;  // not loaded: nothing is set aside, the rename fails
    auto saved = deck::save_deck_config(model, file);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("failed to save deck configuration at \"" + path.string() + "\": "))
        << saved.error();
  }
  {
    fixtures::TempDir root;
    write(root.path() / "file", "x");
    fixtures::ScopedEnv env("ORBALUNE_CONFIG_DIR", (root.path() / "file" / "config").string());
    server::Model model("desktop");
    deck::DeckFile file;
    EXPECT_TRUE(deck::save_deck_config(model, file).error().starts_with("could not create configuration directory: "));
  }
  {
    fixtures::TempConfigDir config;
    server::Model model("desktop");
    deck::DeckFile file;
    model.app_state.profiles[0].name = "bad \xff";
    EXPECT_TRUE(deck::save_deck_config(model, file).error().starts_with("could not encode deck configuration: "));
    EXPECT_FALSE(std::filesystem::exists(config.path() / kFile));
  }
}
