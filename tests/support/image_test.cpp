// The shared picture helpers: a window of a scaled picture is exactly that part of the whole
// scaled picture, a scale of 1 keeps every pixel, and a decoded picture keeps its size.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/image.h"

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

}  // namespace
