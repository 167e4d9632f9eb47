// Button pictures: limits checked before decoding, the 512 x 512 canvas pixel by pixel, names,
// the files and asset entries, and what start-up loads from deck-icons.
#include <gtest/gtest.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "deck/deck.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "server/asset_files.h"
#include "server/feature.h"
#include "support/json.h"
#include "support/picture_gate.h"
#include "support/private_file.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// A w x h PNG: `left` up to column `split`, `right` after it.
Bytes png(int w, int h, Rgba left, Rgba right = {}, int split = -1) {
  if (split < 0) split = w;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgba c = x < split ? left : right;
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  Bytes out;
  stbi_write_png_to_func(append, &out, w, h, 4, pixels.data(), w * 4);
  return out;
}

Bytes jpeg(int w, int h) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3, 90);
  Bytes out;
  stbi_write_jpg_to_func(append, &out, w, h, 3, pixels.data(), 90);
  return out;
}

// A PNG whose header declares w x h (the data is that of a 1 x 1 picture).
Bytes declared(std::uint32_t w, std::uint32_t h) {
  Bytes b = png(1, 1, {1, 2, 3, 255});
  for (int i = 0; i < 4; ++i) {
    b[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    b[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  }
  return b;
}

struct Decoded {
  int w = 0, h = 0;
  std::vector<Rgba> pixels;
  Rgba at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * w + x]; }
};

Decoded decode(const Bytes& b) {
  Decoded d;
  int channels = 0;
  unsigned char* p = stbi_load_from_memory(b.data(), static_cast<int>(b.size()), &d.w, &d.h, &channels, 4);
  if (!p) return d;
  d.pixels.resize(static_cast<std::size_t>(d.w) * d.h);
  std::memcpy(d.pixels.data(), p, d.pixels.size() * 4);
  stbi_image_free(p);
  return d;
}

std::string error_of(const support::Result<Bytes>& r) { return r ? "ok" : r.error(); }

constexpr Rgba kClear{0, 0, 0, 0};

}  // namespace

TEST(DeckIcons, LimitsAreCheckedBeforeDecoding) {
  Bytes padded = png(8, 8, {5, 6, 7, 255});
  padded.resize(deck::kMaxIconInputBytes, 0);  // trailing bytes after the image
  EXPECT_EQ(error_of(deck::normalize_icon(padded)), "ok");
  padded.push_back(0);
  EXPECT_EQ(error_of(deck::normalize_icon(padded)), "application icon is empty or too large");
  EXPECT_EQ(error_of(deck::normalize_icon({})), "application icon is empty or too large");

  EXPECT_EQ(error_of(deck::normalize_icon(png(4097, 10, {1, 1, 1, 255}))), "application icon dimensions are too large");
  EXPECT_EQ(error_of(deck::normalize_icon(declared(60000, 60000))), "application icon dimensions are too large");
  const Bytes text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_TRUE(error_of(deck::normalize_icon(text)).starts_with("application icon could not be decoded: "));
  Bytes truncated = png(64, 64, {9, 9, 9, 255}, {1, 2, 3, 255}, 10);
  truncated.resize(truncated.size() / 2);
  EXPECT_TRUE(error_of(deck::normalize_icon(truncated)).starts_with("application icon could not be decoded: "));
}

TEST(DeckIcons, TheLargestPictureIsReducedToTheWholeCanvas) {
  auto out = deck::normalize_icon(png(4096, 4096, {200, 100, 50, 255}));
  ASSERT_TRUE(out) << out.error();
  auto d = decode(*out);
  ASSERT_EQ(d.w, 512);
  ASSERT_EQ(d.h, 512);
  for (const Rgba& p : d.pixels) ASSERT_EQ(p, (Rgba{200, 100, 50, 255}));
}

TEST(DeckIcons, PicturesAreScaledAndCentredOnATransparentCanvas) {
  const Rgba red{220, 20, 60, 255};
  const Rgba blue{30, 60, 220, 255};
  // 100 x 50 becomes 512 x 256 at (0, 128); the left half red, the right half blue.
  auto wide = deck::normalize_icon(png(100, 50, red, blue, 50));
  ASSERT_TRUE(wide);
  auto d = decode(*wide);
  ASSERT_EQ(d.w, 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) {
      const Rgba p = d.at(x, y);
      if (y < 128 || y >= 384)
        ASSERT_EQ(p, kClear) << x << "," << y;
      else if (x < 250)
        ASSERT_EQ(p, red) << x << "," << y;
      else if (x >= 262)
        ASSERT_EQ(p, blue) << x << "," << y;
      else
        ASSERT_EQ(p.a, 255) << x << "," << y;
    }
  // 50 x 100 becomes 256 x 512 at (128, 0).
  auto tall = deck::normalize_icon(png(50, 100, red));
  ASSERT_TRUE(tall);
  d = decode(*tall);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) ASSERT_EQ(d.at(x, y), (x < 128 || x >= 384) ? kClear : red) << x << "," << y;
  // A 1 x 3 picture keeps at least one column: 171 pixels, at (170, 0).
  auto thin = deck::normalize_icon(png(1, 3, blue));
  ASSERT_TRUE(thin);
  d = decode(*thin);
  EXPECT_EQ(d.at(169, 0), kClear);
  EXPECT_EQ(d.at(170, 0), blue);
  EXPECT_EQ(d.at(340, 511), blue);
  EXPECT_EQ(d.at(341, 0), kClear);
}

TEST(DeckIcons, OtherFormatsAndTransparentPicturesAreStoredLikeAnyOther) {
  auto from_jpeg = deck::normalize_icon(jpeg(40, 40));
  ASSERT_TRUE(from_jpeg) << from_jpeg.error();
  EXPECT_EQ(decode(*from_jpeg).w, 512);
  auto clear = deck::normalize_icon(png(16, 16, kClear));
  ASSERT_TRUE(clear);
  for (const Rgba& p : decode(*clear).pixels) ASSERT_EQ(p.a, 0);
}

// Python's imaging library reads the stored PNG as a 512 x 512 RGBA picture.
TEST(DeckIcons, AnotherDecoderReadsTheCanvas) {
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) GTEST_SKIP() << "python3-pil is not installed";
  fixtures::TempDir dir;
  auto out = deck::normalize_icon(png(100, 50, {10, 20, 30, 255}));
  ASSERT_TRUE(out);
  const auto path = dir.path() / "icon.png";
  ASSERT_TRUE(support::write_private_file(path, std::span<const std::uint8_t>(*out)));
  const auto answer = dir.path() / "answer.txt";
  const std::string command = "/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + path.string() +
                              "'); print(im.mode, im.size, im.getpixel((0,127)), im.getpixel((0,128)), "
                              "im.getpixel((511,383)), im.getpixel((511,384)))\" > " + answer.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(*support::read_file(answer), "RGBA (512, 512) (0, 0, 0, 0) (10, 20, 30, 255) (10, 20, 30, 255) (0, 0, 0, 0)\n");
}

TEST(DeckIcons, StoredIconsAreNamedWrittenAndServedFromTheAssetMap) {
  fixtures::TempConfigDir config;
  auto state = fixtures::paired_state();
  const Bytes picture = png(30, 20, {1, 2, 3, 255});
  auto first = deck::store_deck_icon(state, picture);
  auto second = deck::store_deck_icon(state, picture);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(first->size(), 37u);
  EXPECT_TRUE(first->starts_with("app-icon-") && deck::valid_icon_id(*first)) << *first;
  const auto file = config.path() / "deck-icons" / *first;
  EXPECT_EQ(fixtures::file_mode(file), 0600u);
  const auto bytes = *support::read_file(file);
  {
    auto model = state.lock_model();
    const auto& asset = model->assets.at(*first);
    EXPECT_EQ(asset.content_type, "image/png");
    EXPECT_EQ(std::string(asset.data->begin(), asset.data->end()), bytes);
  }
  EXPECT_EQ(*first, deck::icon_file_name(Bytes(bytes.begin(), bytes.end()), std::nullopt));

  const std::vector<std::pair<std::string, bool>> preferred = {
      {"app-icon-custom-notes-1a2b3c.png", true}, {"app-icon-thing.png", true},
      {"app-icon-../x.png", false},               {"app-icon-a/b.png", false},
      {"app-icon-a\\b.png", false},               {"app-icon-x.jpg", false},
      {"custom-x.png", false},                    {"app-icon-a\x01.png", false},
      {std::string("app-icon-a\0b.png", 16), false}};
  for (const auto& [name, used] : preferred) {
    auto stored = deck::store_custom_deck_icon(state, picture, name);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, used ? name : *first) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(config.path() / "deck-icons" / "app-icon-thing.png"));
}

TEST(DeckIcons, StoreErrors) {
  auto state = fixtures::paired_state();
  const Bytes picture = png(4, 4, {1, 2, 3, 255});
  {
    fixtures::ScopedEnv no_dir("ORBALUNE_CONFIG_DIR", std::nullopt);
    fixtures::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(deck::store_deck_icon(state, picture).error(), "configuration directory unavailable");
  }
  fixtures::TempConfigDir config;
  std::ofstream(config.path() / "deck-icons") << "a file";
  EXPECT_TRUE(deck::store_deck_icon(state, picture).error().starts_with("could not create deck icon directory: "));
  std::filesystem::remove(config.path() / "deck-icons");
  std::filesystem::create_directories(config.path() / "deck-icons" / "app-icon-dir.png" / "inside");
  EXPECT_TRUE(deck::store_custom_deck_icon(state, picture, "app-icon-dir.png").error().starts_with("could not save deck icon: "));
  EXPECT_FALSE(state.lock_model()->assets.contains("app-icon-dir.png"));
}

TEST(DeckIcons, StartUpLoadsOnlyReadablePictureFilesWithIconNames) {
  fixtures::TempConfigDir config;
  const auto dir = config.path() / "deck-icons";
  std::filesystem::create_directories(dir / "app-icon-folder.png");
  auto put = [&](const std::string& name, const Bytes& b) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  const Bytes small = png(3, 3, {1, 2, 3, 255});
  put("app-icon-a.png", small);
  put("app-icon-jpeg.png", jpeg(8, 8));
  put("app-icon-b.PNG", small);
  put("other.png", small);
  put("app-icon-text.png", Bytes{'n', 'o'});
  put("app-icon-huge-header.png", declared(60000, 60000));
  Bytes big = small;
  big.resize(deck::kMaxIconInputBytes + 1, 0);
  put("app-icon-big.png", big);
  ASSERT_EQ(::mkfifo((dir / "app-icon-fifo.png").c_str(), 0600), 0);

  server::Model model("desktop");
  deck::DeckFile file;
  deck::adopt_stored_deck(model, deck::read_stored_deck(file));
  std::vector<std::string> ids;
  for (const auto& [id, asset] : model.assets) {
    ids.push_back(id);
    EXPECT_EQ(asset.content_type, "image/png");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"app-icon-a.png", "app-icon-jpeg.png"}));
  EXPECT_EQ(*model.assets.at("app-icon-a.png").data, small);
}

// The deck decodes pictures from outside through the picture gate the program hands it (new
// icons from the editor, stored icons at start), and an icon file read for the asset route is
// held to what a button picture may be before anything decodes it.
TEST(DeckIcons, PicturesFromOutsideGoThroughTheProgramsGateAndLimits) {
  fixtures::TempConfigDir config;
  auto gate = std::make_shared<support::PictureGate>();
  {
    auto state = fixtures::paired_state();
    auto attached = fixtures::attach_features(state, {deck::feature(gate)});
    EXPECT_EQ(gate->decodes(), 0u) << "no icon is stored yet";
    auto editor = state.features->services().find<deck::DeckEditor>();
    ASSERT_TRUE(editor);
    ASSERT_TRUE(editor->store_custom_deck_icon(png(30, 20, {1, 2, 3, 255}), std::nullopt));
    EXPECT_EQ(gate->decodes(), 1u);
  }

  const auto dir = config.path() / "deck-icons";
  auto put = [&](const std::string& name, const Bytes& b) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  put("app-icon-at-limit.png", declared(4096, 4096));
  put("app-icon-wide.png", declared(4097, 16));
  put("app-icon-huge.png", declared(6300, 6300));
  auto files = deck::icon_files();
  EXPECT_TRUE(files->read("app-icon-at-limit.png"));
  EXPECT_FALSE(files->read("app-icon-wide.png"));
  EXPECT_FALSE(files->read("app-icon-huge.png"));
  EXPECT_EQ(gate->decodes(), 1u) << "reading a file decodes nothing";

  // The next program's deck reads the stored icons at start through the same gate.
  auto state = fixtures::paired_state();
  auto attached = fixtures::attach_features(state, {deck::feature(gate)});
  std::size_t icons = 0;
  for (const auto& [id, asset] : state.lock_model()->assets) icons += id.starts_with("app-icon-") ? 1 : 0;
  EXPECT_EQ(icons, 1u) << "only the stored icon decodes";
  // The stored icon and the one whose header is within the limits were let in; the others
  // stopped at their headers.
  EXPECT_EQ(gate->decodes(), 3u);
}

TEST(DeckIconFileId, OnlyPlainIconNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"app-icon-safari.png", true},
      {"app-icon-com.apple.Safari.png", true},
      {"app-icon-x.y.png", true},
      {"app-icon-\xC3\xA9t\xC3\xA9.png", true},  // é: not a control character
      {"app-icon-.png", true},
      {"app-icon-x.PNG", false},
      {"App-icon-x.png", false},
      {"icon-x.png", false},
      {"app-icon-x.png.txt", false},
      {"app-icon-../x.png", false},
      {"app-icon-..png", false},
      {"app-icon-a/b.png", false},
      {"app-icon-a\\b.png", false},
      {std::string("app-icon-a\0b.png", 16), false},
      {"app-icon-a\nb.png", false},
      {"app-icon-a\tb.png", false},
      {"app-icon-a\x7F" "b.png", false},
      {"app-icon-a\xC2\x85" "b.png", false},  // U+0085, a C1 control
      {"app-icon-a\xC2\xA0" "b.png", true},   // U+00A0, not a control
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(deck::is_icon_file_id(id), ok) << support::json(id).dump();
}
