// Image helpers shared by the modules that turn pictures into other pictures: decoding with a
// size check before any pixel is decoded (stb_image), a separable three-lobe Lanczos resampler
// of 8-bit pixels, and PNG encoding (stb_image_write).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/picture_gate.h"
#include "support/result.h"

namespace support::image {

// `channels` bytes per pixel, rows top to bottom without padding: 4 is R, G, B, A (the default),
// 3 is R, G, B, 2 is grey and alpha, 1 is grey. Whatever a view holds, what the resampler
// makes of it is RGBA.
struct RgbaView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;
  std::uint32_t channels = 4;
};

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  RgbaView view() const { return {width, height, pixels}; }
};

// Pixels as the decoder gave them, kept in the decoder's own buffer (large pictures are not
// copied), with the pass of the picture gate they were decoded under, given back when they go.
class DecodedRgba {
 public:
  DecodedRgba(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint8_t* pixels,
              PictureGate::Pass pass = {});
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t channels() const { return channels_; }
  RgbaView view() const {
    return {width_, height_, {pixels_.get(), std::size_t{width_} * height_ * channels_}, channels_};
  }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t channels_;
  PictureGate::Pass pass_;  // declared before the pixels, so it is given back after they are freed
  std::unique_ptr<std::uint8_t, Free> pixels_;
};

// What a decoder accepts before it decodes anything.
struct DecodeLimits {
  std::uint32_t max_side = 16'384;
  std::uint64_t max_pixels = 40'000'000;
};

// The picture's size as its header declares it, read without decoding the pixels; an error
// when the bytes are no picture the decoder knows.
Result<std::pair<std::uint32_t, std::uint32_t>> declared_size(std::span<const std::uint8_t> bytes);

// declared_size, refused ("picture is too large: WxH") when a side is above `limits.max_side`
// or the picture has more than `limits.max_pixels` pixels: what a decoder checks before it
// allocates for the pixels.
Result<std::pair<std::uint32_t, std::uint32_t>> size_within(std::span<const std::uint8_t> bytes, DecodeLimits limits = {});

// What a decode hands back: always RGBA, or the channels the picture is stored with (1 to 4),
// which spares a large picture a second, wider copy of its pixels.
enum class Channels { rgba, as_stored };

// Decodes a picture in any format the decoder recognises from its content (PNG, JPEG, GIF's
// first frame, BMP, ...). A picture whose header declares a side above `limits.max_side` or
// more than `limits.max_pixels` pixels is refused before decoding ("picture is too large:
// WxH"). With a gate (every picture that came from outside), the decode waits for its pass
// (blocking, see support/picture_gate.h) and the pixels hold it.
Result<DecodedRgba> decode_picture(std::span<const std::uint8_t> bytes, DecodeLimits limits, PictureGate* gate,
                                   Channels channels = Channels::rgba);

// decode_picture to RGBA without a gate, for pictures of the program's own.
Result<DecodedRgba> decode_rgba(std::span<const std::uint8_t> bytes, DecodeLimits limits = {});

// Lanczos-3 resampling to RGBA pixels: separable (rows, then columns), kernel
// sinc(x) * sinc(x / 3) for |x| < 3, widened by the scale when shrinking, weights normalised
// per output sample, edges clamped by leaving out the taps beyond them. Rows are filtered one
// at a time and added into the output rows that read them, so nothing of the source's size is
// allocated.
//
// The window [x0, x0 + out_width) x [y0, y0 + out_height) of the picture scaled to
// scaled_width x scaled_height; only that window is computed, so a crop of a large scale costs
// what the crop costs. The window must lie inside the scaled size. An empty source or scaled
// size gives a transparent black window.
std::vector<std::uint8_t> resample_lanczos3_window(const RgbaView& source, std::uint64_t scaled_width,
                                                   std::uint64_t scaled_height, std::uint64_t x0, std::uint64_t y0,
                                                   std::uint32_t out_width, std::uint32_t out_height);

// The whole picture scaled to dw x dh (the pixels unchanged when the size is the same).
std::vector<std::uint8_t> resize_lanczos3(const std::vector<std::uint8_t>& rgba, std::uint32_t sw, std::uint32_t sh,
                                          std::uint32_t dw, std::uint32_t dh);

// The picture scaled, keeping its aspect ratio, to the smallest size that covers
// side x side (the short side becomes `side`, the long side round(long * side / short), halves
// up), then cropped to the middle side x side: equal margins on the long side, the odd pixel
// going to the far side (right or bottom).
Rgba cover_crop_lanczos3(const RgbaView& source, std::uint32_t side);

// Pixels (of any channel count a view may hold) as PNG bytes; none when they cannot be encoded.
std::optional<std::vector<std::uint8_t>> encode_png(const RgbaView& image);

}  // namespace support::image
