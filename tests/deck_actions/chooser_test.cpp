// The application chooser on the simulated open panel, with real bundles in a temporary
// directory and icons made by png2icns (icnsutils).
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "deck_actions/application_chooser.h"
#include "fixtures/common.h"
#include "platform/journal.h"
#include "platform/openpanel.h"
#include "platform/sim.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// A picture whose every pixel differs from its neighbours, with varied alpha.
Pixels pattern(int size, int salt) {
  Pixels p{size, size, {}};
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      p.rgba.push_back(static_cast<std::uint8_t>(x * 7 + salt));
      p.rgba.push_back(static_cast<std::uint8_t>(y * 5));
      p.rgba.push_back(static_cast<std::uint8_t>(x + y + salt));
      p.rgba.push_back((x + y) % 3 ? 255 : 128);
    }
  return p;
}

Pixels decode(const std::vector<std::uint8_t>& png) {
  Pixels p;
  int channels = 0;
  stbi_uc* data = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &p.width, &p.height, &channels, 4);
  if (!data) return p;
  p.rgba.assign(data, data + static_cast<std::size_t>(p.width) * p.height * 4);
  stbi_image_free(data);
  return p;
}

bool have_png2icns() { return std::system("command -v png2icns >/dev/null 2>&1") == 0; }

// Writes the pictures as PNG files and packs them into one .icns with png2icns.
void make_icns(const fs::path& icns, const std::vector<Pixels>& pictures) {
  fs::create_directories(icns.parent_path());
  std::string command = "png2icns '" + icns.string() + "'";
  int i = 0;
  for (const Pixels& p : pictures) {
    const fs::path png = icns.parent_path() / ("source-" + std::to_string(i++) + ".png");
    ASSERT_TRUE(stbi_write_png(png.c_str(), p.width, p.height, 4, p.rgba.data(), p.width * 4));
    command += " '" + png.string() + "'";
  }
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  for (int k = 0; k < i; ++k) fs::remove(icns.parent_path() / ("source-" + std::to_string(k) + ".png"));
}

enum class PlistForm { xml, binary };

void write_info_plist(const fs::path& bundle, std::optional<std::string> icon_file, PlistForm form) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleName", plist_new_string("Test"));
  if (icon_file) plist_dict_set_item(dict, "CFBundleIconFile", plist_new_string(icon_file->c_str()));
  char* out = nullptr;
  std::uint32_t len = 0;
  if (form == PlistForm::xml)
    plist_to_xml(dict, &out, &len);
  else
    plist_to_bin(dict, &out, &len);
  fs::create_directories(bundle / "Contents");
  std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary).write(out, len);
  std::free(out);
  plist_free(dict);
}

class Chooser : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
  }
  // Chooses `bundle` (with the panel's trailing slash).
  deck_actions::ApplicationSelection choose(const fs::path& bundle) {
    platform::sim_set(platform::openpanel::kStateKey, bundle.string() + "/");
    auto r = deck_actions::choose_application();
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : deck_actions::ApplicationSelection{};
  }
  fixtures::TempDir dir_;
};

TEST_F(Chooser, EachPanelAnswer) {
  struct Case {
    const char* name;
    json state;  // null: no key
    std::optional<std::string> fail;
    const char* error;  // "" for no error
    bool chosen;
  };
  const Case cases[] = {
      {"NoKey", nullptr, {}, "", false},
      {"Cancelled", json{{"cancelled", true}}, {}, "", false},
      {"Error", json{{"error", "  the panel broke \n"}}, {}, "application chooser failed: the panel broke", false},
      {"UserCanceledText", json{{"error", "execution error: User canceled. (-128)"}}, {}, "", false},
      {"EmptyPath", json("  "), {}, "", false},
      {"Injected", nullptr, std::string("no window server"), "could not open the application chooser: no window server", false},
      {"Chosen", json("/Applications/Notes.app/"), {}, "", true},
  };
  for (const Case& c : cases) {
    platform::sim_reset();
    platform::journal_clear();
    if (!c.state.is_null()) platform::sim_set(platform::openpanel::kStateKey, c.state);
    if (c.fail) platform::sim_fail("openpanel.choose_application", *c.fail, 1);
    auto r = deck_actions::choose_application();
    if (*c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->has_value(), c.chosen) << c.name;
    }
    if (!c.fail) {
      EXPECT_EQ(platform::journal_entries("openpanel.choose_application"),
                std::vector<json>{json({{"api", "openpanel.choose_application"},
                                        {"prompt", "Choose an application for this Orbalune button"}})})
          << c.name;
    }
  }
  platform::sim_set(platform::openpanel::kStateKey, "/Applications/Notes.app/");
  auto notes = deck_actions::choose_application();
  ASSERT_TRUE(notes && *notes);
  EXPECT_EQ((*notes)->path, "/Applications/Notes.app/");
  EXPECT_EQ((*notes)->display_name, "Notes");
  EXPECT_FALSE((*notes)->icon_png) << "no such bundle here: no icon, still chosen";
}

TEST(DisplayName, StemOfTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/My.App.app/", "My.App"},
      {"/Applications/Notes.app", "Notes"},
      {"/Applications/Notes.app//", "Notes"},
      {"/Applications/Plain/", "Plain"},
      {"/Applications/ .app/", "Application"},
      {"/", "Application"},
      {"", "Application"},
      {"/Applications/\xff\xfe.app/", "Application"},
      {"/Applications/Café.app/", "Café"},
  };
  for (auto [path, name] : cases) EXPECT_EQ(deck_actions::application_display_name(path), name) << path;
}

TEST_F(Chooser, IconFileWithoutExtensionGetsIcnsAndItsLargestImageIsThePng) {
  if (!have_png2icns()) GTEST_SKIP() << "needs png2icns (icnsutils)";
  const fs::path bundle = dir_.path() / "My.App.app";
  for (PlistForm form : {PlistForm::xml, PlistForm::binary}) {
    write_info_plist(bundle, "  AppIcon  ", form);
    const Pixels large = pattern(512, 3);
    make_icns(bundle / "Contents" / "Resources" / "AppIcon.icns", {pattern(32, 1), pattern(128, 2), large});
    auto s = choose(bundle);
    EXPECT_EQ(s.display_name, "My.App");
    EXPECT_EQ(s.path, bundle.string() + "/");
    ASSERT_TRUE(s.icon_png);
    const Pixels got = decode(*s.icon_png);
    EXPECT_EQ(got.width, 512);
    EXPECT_EQ(got.height, 512);
    EXPECT_TRUE(got.rgba == large.rgba) << "the PNG's pixels are the source's";
  }
}

TEST_F(Chooser, WithoutTheKeyTheFirstIcnsByNameIsUsed) {
  if (!have_png2icns()) GTEST_SKIP() << "needs png2icns (icnsutils)";
  const fs::path bundle = dir_.path() / "Tool.app";
  write_info_plist(bundle, std::nullopt, PlistForm::xml);
  const Pixels first = pattern(128, 9);
  make_icns(bundle / "Contents" / "Resources" / "b.icns", {pattern(128, 4)});
  make_icns(bundle / "Contents" / "Resources" / "a.icns", {first});
  std::ofstream(bundle / "Contents" / "Resources" / "0.icnsx") << "not an icon";
  auto s = choose(bundle);
  ASSERT_TRUE(s.icon_png);
  EXPECT_TRUE(decode(*s.icon_png).rgba == first.rgba);
  EXPECT_EQ(deck_actions::application_icon_file(bundle), bundle / "Contents" / "Resources" / "a.icns");
}

TEST_F(Chooser, BundlesWithoutAUsableIcon) {
  // No Resources at all; a named icon that does not exist; an icon file that is not an icon.
  const fs::path bare = dir_.path() / "Bare.app";
  fs::create_directories(bare / "Contents");
  auto s = choose(bare);
  EXPECT_EQ(s.display_name, "Bare");
  EXPECT_FALSE(s.icon_png);

  const fs::path missing = dir_.path() / "Missing.app";
  write_info_plist(missing, "Gone", PlistForm::xml);
  fs::create_directories(missing / "Contents" / "Resources");
  EXPECT_FALSE(deck_actions::application_icon_file(missing));
  EXPECT_FALSE(choose(missing).icon_png);

  const fs::path broken = dir_.path() / "Broken.app";
  write_info_plist(broken, "Icon.icns", PlistForm::binary);
  fs::create_directories(broken / "Contents" / "Resources");
  std::ofstream(broken / "Contents" / "Resources" / "Icon.icns") << "icns but not really";
  EXPECT_EQ(deck_actions::application_icon_file(broken), broken / "Contents" / "Resources" / "Icon.icns");
  auto b = choose(broken);
  EXPECT_EQ(b.display_name, "Broken");
  EXPECT_FALSE(b.icon_png);

  // An Info.plist that is not a property list falls back to the Resources listing.
  const fs::path garbled = dir_.path() / "Garbled.app";
  fs::create_directories(garbled / "Contents" / "Resources");
  std::ofstream(garbled / "Contents" / "Info.plist") << "{ not a plist";
  std::ofstream(garbled / "Contents" / "Resources" / "x.icns") << "x";
  EXPECT_EQ(deck_actions::application_icon_file(garbled), garbled / "Contents" / "Resources" / "x.icns");
}

}  // namespace
