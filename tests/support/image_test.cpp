// The shared picture helpers: a window of a scaled picture is exactly that part of the whole
// scaled picture, a scale of 1 keeps every pixel, a decoded picture keeps its size, a picture
// kept in its own channels scales as its RGBA form does, and the picture gate lets at most its
// number of large pictures hold their pixels at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/image.h"
#include "support/picture_gate.h"

namespace {

using support::image::Rgba;

Rgba pattern(std::uint32_t w, std::uint32_t h) {
  Rgba img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::uint32_t seed = 12345;
  for (auto& b : img.pixels) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return img;
}

std::vector<std::uint8_t> crop(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x0, std::uint32_t y0,
                               std::uint32_t cw, std::uint32_t ch) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = y0; y < y0 + ch; ++y)
    out.insert(out.end(), px.begin() + (std::size_t{y} * w + x0) * 4, px.begin() + (std::size_t{y} * w + x0 + cw) * 4);
  return out;
}

TEST(ImageLanczos3, WindowIsThatPartOfTheWholeScaledPicture) {
  struct Case {
    std::uint32_t sw, sh, dw, dh, x0, y0, cw, ch;
  };
  const Case cases[] = {
      {300, 200, 144, 96, 24, 0, 96, 96},   // shrink, crop across
      {130, 411, 96, 304, 0, 104, 96, 96},  // shrink, crop down
      {50, 37, 130, 96, 17, 0, 96, 96},     // enlarge
      {97, 96, 97, 96, 1, 0, 96, 96},       // no scale
      {64, 64, 20, 90, 3, 40, 11, 50},      // shrink one way, enlarge the other
  };
  for (const auto& c : cases) {
    const Rgba src = pattern(c.sw, c.sh);
    const auto whole = support::image::resize_lanczos3(src.pixels, c.sw, c.sh, c.dw, c.dh);
    const auto window = support::image::resample_lanczos3_window(src.view(), c.dw, c.dh, c.x0, c.y0, c.cw, c.ch);
    EXPECT_EQ(window, crop(whole, c.dw, c.x0, c.y0, c.cw, c.ch)) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(ImageLanczos3, ScaleOfOneKeepsEveryPixel) {
  const Rgba src = pattern(37, 23);
  EXPECT_EQ(support::image::resample_lanczos3_window(src.view(), 37, 23, 0, 0, 37, 23), src.pixels);
  EXPECT_EQ(support::image::resample_lanczos3_window(src.view(), 37, 23, 5, 7, 20, 9), crop(src.pixels, 37, 5, 7, 20, 9));
}

TEST(ImageLanczos3, FlatPictureStaysFlat) {
  // Normalised weights: a single colour comes out unchanged, shrunk or enlarged.
  Rgba flat{40, 30, {}};
  for (std::size_t i = 0; i < 40 * 30; ++i) flat.pixels.insert(flat.pixels.end(), {200, 17, 90, 255});
  for (auto [dw, dh] : {std::pair{7u, 5u}, std::pair{96u, 96u}, std::pair{40u, 91u}}) {
    const auto out = support::image::resize_lanczos3(flat.pixels, 40, 30, dw, dh);
    ASSERT_EQ(out.size(), std::size_t{dw} * dh * 4);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 200);
      ASSERT_EQ(out[i + 1], 17);
      ASSERT_EQ(out[i + 2], 90);
      ASSERT_EQ(out[i + 3], 255);
    }
  }
}

TEST(ImageCodec, PngRoundTrip) {
  const Rgba src = pattern(13, 7);
  const auto png = support::image::encode_png(src.view());
  ASSERT_TRUE(png.has_value());
  const auto back = support::image::decode_rgba(*png);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->width(), 13u);
  EXPECT_EQ(back->height(), 7u);
  const auto view = back->view();
  EXPECT_EQ(std::vector<std::uint8_t>(view.pixels.begin(), view.pixels.end()), src.pixels);
  // Pixels that do not match the size are not encoded.
  EXPECT_FALSE(support::image::encode_png(support::image::RgbaView{14, 7, src.pixels}).has_value());
}

// Pixels of `channels` bytes each, from the RGBA pattern: grey takes the red byte, alpha the
// fourth.
std::vector<std::uint8_t> narrowed(const Rgba& src, std::uint32_t channels) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < src.pixels.size(); i += 4) {
    const std::uint8_t* p = &src.pixels[i];
    switch (channels) {
      case 1: out.push_back(p[0]); break;
      case 2: out.insert(out.end(), {p[0], p[3]}); break;
      case 3: out.insert(out.end(), {p[0], p[1], p[2]}); break;
      default: out.insert(out.end(), p, p + 4); break;
    }
  }
  return out;
}

// What a picture in 1 to 4 channels stands for as RGBA.
Rgba widened(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
  Rgba out{w, h, {}};
  for (std::size_t i = 0; i < px.size(); i += channels) {
    const std::uint8_t* p = &px[i];
    switch (channels) {
      case 1: out.pixels.insert(out.pixels.end(), {p[0], p[0], p[0], 255}); break;
      case 2: out.pixels.insert(out.pixels.end(), {p[0], p[0], p[0], p[1]}); break;
      case 3: out.pixels.insert(out.pixels.end(), {p[0], p[1], p[2], 255}); break;
      default: out.pixels.insert(out.pixels.end(), p, p + 4); break;
    }
  }
  return out;
}

TEST(ImageCodec, APictureKeptInItsOwnChannelsGivesTheSameThumbnail) {
  const Rgba src = pattern(150, 100);
  for (std::uint32_t channels : {1u, 2u, 3u, 4u}) {
    const auto px = narrowed(src, channels);
    const auto png = support::image::encode_png({150, 100, px, channels});
    ASSERT_TRUE(png) << channels;
    auto stored = support::image::decode_picture(*png, {}, nullptr, support::image::Channels::as_stored);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->channels(), channels);
    auto rgba = support::image::decode_rgba(*png);
    ASSERT_TRUE(rgba) << rgba.error();
    EXPECT_EQ(rgba->channels(), 4u);
    const Rgba expected = widened(px, 150, 100, channels);
    const auto rgba_view = rgba->view();
    EXPECT_EQ(std::vector<std::uint8_t>(rgba_view.pixels.begin(), rgba_view.pixels.end()), expected.pixels) << channels;
    for (std::uint32_t side : {96u, 100u, 150u}) {
      EXPECT_EQ(support::image::cover_crop_lanczos3(stored->view(), side).pixels,
                support::image::cover_crop_lanczos3(expected.view(), side).pixels)
          << channels << " channels, side " << side;
    }
  }
}

TEST(PictureGate, AtMostTheLargeNumberHoldPixelsAndSmallOnesNeverWait) {
  support::PictureGate gate(2, 100);
  auto first = gate.enter(101), second = gate.enter(10'000);
  EXPECT_EQ(gate.large_out(), 2u);
  auto small = gate.enter(100);  // not large: in at once
  EXPECT_EQ(gate.large_out(), 2u);

  std::atomic<bool> third_in{false};
  std::thread third([&] {
    auto pass = gate.enter(500);
    third_in = true;
  });
  // The third large one waits until a pass is given back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third_in);
  first.reset();
  third.join();
  EXPECT_TRUE(third_in);
  EXPECT_EQ(gate.large_out(), 1u);
  EXPECT_EQ(gate.most_large_out(), 2u);
  EXPECT_EQ(gate.decodes(), 4u);
}

TEST(PictureGate, DecodedPixelsHoldTheirPassUntilTheyGo) {
  support::PictureGate gate(1, 10 * 10);
  const Rgba src = pattern(20, 20);
  const auto png = support::image::encode_png(src.view());
  ASSERT_TRUE(png);
  {
    auto decoded = support::image::decode_picture(*png, {}, &gate);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(gate.large_out(), 1u);
  }
  EXPECT_EQ(gate.large_out(), 0u);
  // Refused before decoding: no pass taken, nothing counted.
  EXPECT_FALSE(support::image::decode_picture(*png, {.max_pixels = 399}, &gate));
  EXPECT_EQ(gate.decodes(), 1u);
  // A picture whose decoding fails gives its pass back.
  auto broken = *png;
  broken.resize(broken.size() / 2);
  EXPECT_FALSE(support::image::decode_picture(broken, {}, &gate));
  EXPECT_EQ(gate.large_out(), 0u);
}

}  // namespace
