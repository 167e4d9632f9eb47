// The flat media feed of older phones: the "blackberry.media.state" reply built from the music
// and lyrics parts, and the 96 x 96 cover thumbnail (checked against Pillow's Lanczos resize of
// the same PNG, JPEG and GIF files).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/common.h"
#include "media/blackberry.h"
#include "support/image.h"

namespace {

using nlohmann::json;
using support::image::Rgba;

// ---- The reply ---------------------------------------------------------------------------------------

server::LyricsState three_lines() {
  server::LyricsState l;
  l.is_available = true;
  l.status = "available";
  l.source = "LRCLIB";
  l.lines = {{1000, 4999, "one"}, {5000, 8999, "two"}, {9000, std::nullopt, "three"}};
  return l;
}

TEST(BlackberryMediaState, CurrentAndNextLyric) {
  struct Case {
    std::optional<std::uint64_t> position;
    json lyric, next;
  };
  const Case cases[] = {
      {5000, "two", "three"},      // a line that starts right now is the current one
      {999, nullptr, "one"},       // before the first line
      {20000, "three", nullptr},   // past the last line
      {1000, "one", "two"},
      {8999, "two", "three"},
      {std::nullopt, nullptr, "one"},  // no position counts as 0
  };
  for (const auto& c : cases) {
    server::MusicState music;
    music.position_ms = c.position;
    const json reply = media::blackberry_media_state(music, three_lines(), "tok");
    const std::string at = c.position ? std::to_string(*c.position) : "none";
    EXPECT_EQ(reply["lyric"], c.lyric) << at;
    EXPECT_EQ(reply["nextLyric"], c.next) << at;
  }

  // With no position, a line that starts at 0 is the current one.
  auto from_zero = three_lines();
  from_zero.lines.insert(from_zero.lines.begin(), server::LyricLine{0, 999, "intro"});
  const json reply = media::blackberry_media_state(server::MusicState{}, from_zero, "tok");
  EXPECT_EQ(reply["lyric"], "intro");
  EXPECT_EQ(reply["nextLyric"], "one");

  // Lyrics that were not found have no lines: both keys are null wherever the track is.
  server::MusicState playing;
  playing.position_ms = 5000;
  const json none = media::blackberry_media_state(playing, server::LyricsState::unavailable(), "tok");
  EXPECT_TRUE(none.at("lyric").is_null());
  EXPECT_TRUE(none.at("nextLyric").is_null());
}

TEST(BlackberryMediaState, AbsentValuesAreNullNeverLeftOut) {
  // Nothing known: every key is there, null where the music part has nothing.
  EXPECT_EQ(media::blackberry_media_state(server::MusicState{}, server::LyricsState::unavailable(), "tok-1").dump(),
            R"({"album":null,"artist":null,"artworkAssetId":null,"isPlaying":false,"lyric":null,"nextLyric":null,)"
            R"("targetToken":"tok-1","title":null,"type":"blackberry.media.state","volumePercent":null})");

  // Everything known; what the reply does not carry (availability, duration, source) stays out.
  server::MusicState music;
  music.is_available = true;
  music.is_playing = true;
  music.title = "Song";
  music.artist = "Artist";
  music.album = "Album";
  music.artwork_asset_id = "artwork-00000000000000ff";
  music.duration_ms = 215500;
  music.position_ms = 9500;
  music.volume_percent = 0;
  music.source = "Player";
  EXPECT_EQ(media::blackberry_media_state(music, three_lines(), "tok-2").dump(),
            R"({"album":"Album","artist":"Artist","artworkAssetId":"artwork-00000000000000ff","isPlaying":true,)"
            R"("lyric":"three","nextLyric":null,"targetToken":"tok-2","title":"Song",)"
            R"("type":"blackberry.media.state","volumePercent":0})");
}

// ---- The thumbnail ---------------------------------------------------------------------------------

struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

Rgba filled(std::uint32_t w, std::uint32_t h, auto colour_at) {
  Rgba img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const Colour c = colour_at(x, y);
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  return img;
}

std::vector<std::uint8_t> png_of(const Rgba& img) {
  auto png = support::image::encode_png(img.view());
  EXPECT_TRUE(png.has_value());
  return png.value_or(std::vector<std::uint8_t>{});
}

// The thumbnail of the bytes, decoded again; it must be a 96 x 96 PNG.
Rgba thumbnail_of(const std::vector<std::uint8_t>& bytes) {
  auto png = media::blackberry_artwork_thumbnail(bytes);
  if (!png) {
    ADD_FAILURE() << "no thumbnail";
    return {};
  }
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_TRUE(png->size() > 8 && std::equal(std::begin(kSignature), std::end(kSignature), png->begin()));
  auto decoded = support::image::decode_rgba(*png);
  if (!decoded) {
    ADD_FAILURE() << decoded.error();
    return {};
  }
  EXPECT_EQ(decoded->width(), 96u);
  EXPECT_EQ(decoded->height(), 96u);
  const auto view = decoded->view();
  return Rgba{view.width, view.height, {view.pixels.begin(), view.pixels.end()}};
}

::testing::AssertionResult pixel_is(const Rgba& img, std::uint32_t x, std::uint32_t y, Colour c, int tolerance = 0) {
  const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
  if (std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance &&
      p[3] == 255)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << int(p[0]) << "," << int(p[1]) << ","
                                       << int(p[2]) << "," << int(p[3]) << ", expected " << int(c.r) << "," << int(c.g)
                                       << "," << int(c.b);
}

TEST(BlackberryThumbnail, WideCoverGivesItsMiddle) {
  // 300 x 200 scales to 144 x 96, of which columns 24 to 119 stay: source columns 50 to 249.
  // Outside them the cover is red, inside green; blue marks the three middle columns.
  const Rgba cover = filled(300, 200, [](std::uint32_t x, std::uint32_t) {
    if (x < 50 || x >= 250) return kRed;
    return x >= 149 && x <= 151 ? kBlue : kGreen;
  });
  const Rgba thumb = thumbnail_of(png_of(cover));
  ASSERT_EQ(thumb.pixels.size(), 96u * 96 * 4);
  for (std::uint32_t y = 0; y < 96; y += 19) {
    // Away from the two edges (where the kernel reaches a few source pixels into the red) and
    // from the blue line, the thumbnail is green: no red margin was kept on either side.
    for (std::uint32_t x : {4u, 20u, 40u, 56u, 76u, 91u}) EXPECT_TRUE(pixel_is(thumb, x, y, kGreen, 8));
    // The edges lean to red by the same amount on both sides: equal margins.
    const std::uint8_t left = thumb.pixels[(std::size_t{y} * 96 + 0) * 4];
    const std::uint8_t right = thumb.pixels[(std::size_t{y} * 96 + 95) * 4];
    EXPECT_GT(left, 8);
    EXPECT_NEAR(left, right, 2);
    // The blue line of the middle lands on the middle: columns 47 and 48 carry most of it.
    EXPECT_GT(thumb.pixels[(std::size_t{y} * 96 + 47) * 4 + 2] + thumb.pixels[(std::size_t{y} * 96 + 48) * 4 + 2], 300);
  }
}

TEST(BlackberryThumbnail, SmallCoverIsScaledUp) {
  // 50 x 50, left half red, right half blue: the thumbnail keeps the halves.
  const Rgba cover = filled(50, 50, [](std::uint32_t x, std::uint32_t) { return x < 25 ? kRed : kBlue; });
  const Rgba thumb = thumbnail_of(png_of(cover));
  ASSERT_EQ(thumb.pixels.size(), 96u * 96 * 4);
  for (std::uint32_t y : {0u, 50u, 95u}) {
    for (std::uint32_t x : {0u, 20u, 40u}) EXPECT_TRUE(pixel_is(thumb, x, y, kRed, 1));
    for (std::uint32_t x : {55u, 75u, 95u}) EXPECT_TRUE(pixel_is(thumb, x, y, kBlue, 1));
  }
}

TEST(BlackberryThumbnail, OddPixelIsCutOnTheFarSide) {
  // No scaling (the short side is already 96): one column or row too many, cut at the right
  // or bottom. The first column or row is blue, the extra one red.
  const Rgba wide = filled(97, 96, [](std::uint32_t x, std::uint32_t) { return x == 0 ? kBlue : x == 96 ? kRed : kGreen; });
  const Rgba tall = filled(96, 97, [](std::uint32_t, std::uint32_t y) { return y == 0 ? kBlue : y == 96 ? kRed : kGreen; });
  const Rgba t1 = thumbnail_of(png_of(wide));
  const Rgba t2 = thumbnail_of(png_of(tall));
  ASSERT_EQ(t1.pixels.size(), 96u * 96 * 4);
  ASSERT_EQ(t2.pixels.size(), 96u * 96 * 4);
  for (std::uint32_t i = 0; i < 96; i += 5) {
    EXPECT_TRUE(pixel_is(t1, 0, i, kBlue));
    EXPECT_TRUE(pixel_is(t1, 95, i, kGreen));
    EXPECT_TRUE(pixel_is(t2, i, 0, kBlue));
    EXPECT_TRUE(pixel_is(t2, i, 95, kGreen));
  }
  // 98 wide: one column off each side.
  const Rgba even = filled(98, 96, [](std::uint32_t x, std::uint32_t) { return x == 0 || x == 97 ? kRed : x == 1 ? kBlue : kGreen; });
  const Rgba t3 = thumbnail_of(png_of(even));
  ASSERT_EQ(t3.pixels.size(), 96u * 96 * 4);
  EXPECT_TRUE(pixel_is(t3, 0, 10, kBlue));
  EXPECT_TRUE(pixel_is(t3, 95, 10, kGreen));
}

TEST(BlackberryThumbnail, BytesThatAreNoPictureGiveNone) {
  const std::string text = "not a picture at all, just some words";
  const std::vector<std::uint8_t> cases[] = {
      {},
      std::vector<std::uint8_t>(text.begin(), text.end()),
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},  // a signature and nothing after it
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10},            // the start of a JPEG
  };
  for (const auto& bytes : cases) EXPECT_FALSE(media::blackberry_artwork_thumbnail(bytes).has_value()) << bytes.size();

  // A whole PNG cut short after its header: the size is known, the pixels are not.
  auto png = png_of(filled(120, 80, [](std::uint32_t, std::uint32_t) { return kGreen; }));
  png.resize(40);
  EXPECT_FALSE(media::blackberry_artwork_thumbnail(png).has_value());
}

// A PNG made of its signature and an IHDR chunk only: what the size check reads.
std::vector<std::uint8_t> png_header(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  for (std::uint8_t b : {8, 6, 0, 0, 0}) out.push_back(b);  // 8-bit RGBA
  for (int i = 0; i < 4; ++i) out.push_back(0);             // CRC (not checked by the decoder)
  return out;
}

TEST(BlackberryThumbnail, HugePicturesAreRefusedBeforeDecoding) {
  // Declared sizes over the limits are refused by the size check with its own sentence, never
  // reaching the decoder (which would try to allocate for them).
  struct Case {
    std::uint32_t w, h;
    bool refused;
  };
  const Case cases[] = {
      {16'385, 1, true},  {1, 16'385, true},  {6'325, 6'325, true},  {16'384, 2'442, true},  // 40,009,728
      {16'384, 2'441, false}, {6'324, 6'324, false},  // 39,992,976: passed on (and then fails as truncated)
  };
  for (const auto& c : cases) {
    auto decoded = support::image::decode_rgba(png_header(c.w, c.h));
    ASSERT_FALSE(decoded.has_value());
    const std::string too_large = "picture is too large: " + std::to_string(c.w) + "x" + std::to_string(c.h);
    if (c.refused) {
      EXPECT_EQ(decoded.error(), too_large);
    } else {
      EXPECT_NE(decoded.error(), too_large);
      EXPECT_TRUE(decoded.error().starts_with("picture could not be decoded")) << decoded.error();
    }
    EXPECT_FALSE(media::blackberry_artwork_thumbnail(png_header(c.w, c.h)).has_value());
  }

  // Real pictures one pixel apart: a 16,384-pixel line is a cover, a 16,385-pixel one is not.
  const auto line = [](std::uint32_t w) {
    return png_of(filled(w, 1, [](std::uint32_t, std::uint32_t) { return kGreen; }));
  };
  const Rgba thumb = thumbnail_of(line(16'384));
  ASSERT_EQ(thumb.pixels.size(), 96u * 96 * 4);
  EXPECT_TRUE(pixel_is(thumb, 10, 10, kGreen, 1));
  EXPECT_TRUE(pixel_is(thumb, 85, 85, kGreen, 1));
  EXPECT_FALSE(media::blackberry_artwork_thumbnail(line(16'385)).has_value());
}

// ---- Against Pillow ----------------------------------------------------------------------------------

std::vector<std::uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A cover with something for the filter to do: gradients, a checkerboard of 7-pixel squares and
// a hard diagonal edge.
Rgba busy_cover(std::uint32_t w, std::uint32_t h) {
  return filled(w, h, [w, h](std::uint32_t x, std::uint32_t y) {
    const bool check = ((x / 7) + (y / 7)) % 2 == 0;
    const bool above = x * h < y * w;
    return Colour{static_cast<std::uint8_t>(x * 255 / (w - 1)), static_cast<std::uint8_t>(above ? 230 : 20),
                  static_cast<std::uint8_t>(check ? 40 + y * 200 / (h - 1) : 10)};
  });
}

class PillowReference : public ::testing::TestWithParam<std::pair<std::uint32_t, std::uint32_t>> {};

TEST_P(PillowReference, MeanDifferenceWithinAFewLevels) {
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the reference needs Debian's python3-pil";
  const auto [w, h] = GetParam();
  fixtures::TempDir dir;
  const auto source = dir.path() / "cover.png";
  {
    const auto png = png_of(busy_cover(w, h));
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  const std::string script = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/media/pil_thumbnail.py";
  const auto [status, output] = fixtures::run_command("/usr/bin/python3 '" + script + "' '" + source.string() + "' '" +
                                                      dir.path().string() + "' 96 2>&1");
  ASSERT_EQ(status, 0) << output;

  for (const char* format : {"png", "jpeg", "gif"}) {
    SCOPED_TRACE(format);
    const auto input = slurp(dir.path() / (std::string("source.") + format));
    const auto reference = slurp(dir.path() / (std::string(format) + ".rgba"));
    ASSERT_EQ(reference.size(), 96u * 96 * 4);
    const Rgba ours = thumbnail_of(input);
    ASSERT_EQ(ours.pixels.size(), reference.size());
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const int d = std::abs(int(ours.pixels[i]) - int(reference[i]));
      total += d;
      worst = std::max(worst, d);
    }
    const double mean = total / static_cast<double>(reference.size());
    // The decoders differ a little on JPEG; the filters agree within rounding.
    EXPECT_LE(mean, std::string(format) == "jpeg" ? 2.0 : 1.0) << "worst " << worst;
    std::printf("%s %ux%u: mean difference %.3f, worst %d\n", format, w, h, mean, worst);
  }
}

INSTANTIATE_TEST_SUITE_P(Covers, PillowReference,
                         ::testing::Values(std::pair{300u, 200u}, std::pair{50u, 50u}, std::pair{130u, 411u},
                                           std::pair{1000u, 997u}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

}  // namespace
