// Decoding, Lanczos-3 resampling and PNG encoding of pictures.
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "support/image.h"

namespace support::image {
namespace {

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

std::string decoder_reason() {
  const char* reason = stbi_failure_reason();
  return reason ? reason : "unknown image format";
}

double lanczos3(double x) {
  if (x == 0) return 1;
  if (x <= -3 || x >= 3) return 0;
  const double px = M_PI * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// The taps of `count` output samples, starting at output sample `first_out`, of a line of
// `from` samples scaled to `to` samples: for each output sample its first source sample, the
// number of taps, and where its weights start.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;
  std::vector<double> weights;
};

Taps make_taps(std::uint32_t from, std::uint64_t to, std::uint64_t first_out, std::uint32_t count) {
  Taps t;
  t.first.reserve(count);
  t.count.reserve(count);
  t.offset.reserve(count);
  const double scale = static_cast<double>(from) / static_cast<double>(to);
  const double widen = std::max(1.0, scale);
  const double support = 3 * widen;
  const double last_index = static_cast<double>(from) - 1;
  for (std::uint64_t i = first_out; i < first_out + count; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    const double first = std::clamp(std::floor(centre - support), 0.0, last_index);
    const double last = std::clamp(std::ceil(centre + support), first, last_index);
    const auto a = static_cast<std::uint32_t>(first), b = static_cast<std::uint32_t>(last);
    t.offset.push_back(t.weights.size());
    double sum = 0;
    for (std::uint32_t j = a; j <= b; ++j) {
      const double w = lanczos3((j + 0.5 - centre) / widen);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum != 0)
      for (std::size_t k = t.offset.back(); k < t.weights.size(); ++k) t.weights[k] /= sum;
    t.first.push_back(a);
    t.count.push_back(b - a + 1);
  }
  return t;
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

bool known_channels(std::uint32_t channels) { return channels >= 1 && channels <= 4; }

// `count` pixels of `channels` bytes as R, G, B, A values.
template <class T>
void widen_to_rgba(const std::uint8_t* from, std::size_t count, std::uint32_t channels, T* to) {
  switch (channels) {
    case 4:
      for (std::size_t i = 0; i < count * 4; ++i) to[i] = from[i];
      return;
    case 3:
      for (std::size_t i = 0; i < count; ++i, from += 3, to += 4) {
        to[0] = from[0], to[1] = from[1], to[2] = from[2], to[3] = 255;
      }
      return;
    case 2:
      for (std::size_t i = 0; i < count; ++i, from += 2, to += 4) {
        to[0] = to[1] = to[2] = from[0];
        to[3] = from[1];
      }
      return;
    default:
      for (std::size_t i = 0; i < count; ++i, ++from, to += 4) {
        to[0] = to[1] = to[2] = from[0];
        to[3] = 255;
      }
      return;
  }
}

}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> declared_size(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("picture could not be decoded: no data");
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels) || w <= 0 || h <= 0)
    return fail("picture could not be decoded: " + decoder_reason());
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

DecodedRgba::DecodedRgba(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint8_t* pixels,
                         PictureGate::Pass pass)
    : width_(width), height_(height), channels_(channels), pass_(std::move(pass)), pixels_(pixels) {}

void DecodedRgba::Free::operator()(std::uint8_t* p) const { stbi_image_free(p); }

Result<std::pair<std::uint32_t, std::uint32_t>> size_within(std::span<const std::uint8_t> bytes, DecodeLimits limits) {
  auto size = declared_size(bytes);
  if (!size) return size;
  const auto [dw, dh] = *size;
  if (dw > limits.max_side || dh > limits.max_side || std::uint64_t{dw} * dh > limits.max_pixels)
    return fail("picture is too large: " + std::to_string(dw) + "x" + std::to_string(dh));
  return size;
}

Result<DecodedRgba> decode_picture(std::span<const std::uint8_t> bytes, DecodeLimits limits, PictureGate* gate,
                                   Channels channels) {
  auto size = size_within(bytes, limits);
  if (!size) return fail(size.error());
  const auto [dw, dh] = *size;
  PictureGate::Pass pass;
  if (gate) pass = gate->enter(std::uint64_t{dw} * dh);
  const int wanted = channels == Channels::rgba ? 4 : 0;
  int w = 0, h = 0, stored = 0;
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &stored, wanted));
  if (!pixels) return fail("picture could not be decoded: " + decoder_reason());
  // The decoder reads the header again; hold it to the size that was checked.
  if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) != dw || static_cast<std::uint32_t>(h) != dh)
    return fail("picture could not be decoded: size changed while decoding");
  const auto got = static_cast<std::uint32_t>(wanted != 0 ? wanted : stored);
  if (!known_channels(got)) return fail("picture could not be decoded: unexpected channel count");
  return DecodedRgba(dw, dh, got, pixels.release(), std::move(pass));
}

Result<DecodedRgba> decode_rgba(std::span<const std::uint8_t> bytes, DecodeLimits limits) {
  return decode_picture(bytes, limits, nullptr, Channels::rgba);
}

std::vector<std::uint8_t> resample_lanczos3_window(const RgbaView& source, std::uint64_t scaled_width,
                                                   std::uint64_t scaled_height, std::uint64_t x0, std::uint64_t y0,
                                                   std::uint32_t out_width, std::uint32_t out_height) {
  const std::uint32_t sw = source.width;
  const std::uint32_t channels = source.channels;
  if (sw == 0 || source.height == 0 || out_width == 0 || out_height == 0 || scaled_width == 0 || scaled_height == 0 ||
      !known_channels(channels) || source.pixels.size() < std::size_t{sw} * source.height * channels)
    return std::vector<std::uint8_t>(std::size_t{out_width} * out_height * 4, 0);
  const Taps tx = make_taps(sw, scaled_width, x0, out_width);
  const Taps ty = make_taps(source.height, scaled_height, y0, out_height);
  // Only the source rows some output row reads are filtered.
  const std::uint32_t row0 = ty.first.front();
  const std::uint32_t row1 = ty.first.back() + ty.count.back();  // one past the last
  const std::size_t line_values = static_cast<std::size_t>(out_width) * 4;

  // Each source row is filtered across, then added, with its weight, into every output row
  // that reads it. Output rows take their source rows in increasing order, as a plain
  // two-pass resize would sum them.
  std::vector<double> acc(line_values * out_height, 0.0);
  std::vector<double> across(line_values);
  // The columns some output column reads, converted once per row.
  const std::uint32_t col0 = tx.first.front();
  const std::uint32_t col1 = tx.first.back() + tx.count.back();
  std::vector<float> line(static_cast<std::size_t>(col1 - col0) * 4);
  // Across a row single precision is plenty for 8-bit results and lets the four channels go
  // through together.
  const std::vector<float> wx(tx.weights.begin(), tx.weights.end());
  std::uint32_t first_reader = 0;  // output rows before it read no row from here on
  for (std::uint32_t y = row0; y < row1; ++y) {
    const std::uint8_t* from = source.pixels.data() + (static_cast<std::size_t>(y) * sw + col0) * channels;
    widen_to_rgba(from, col1 - col0, channels, line.data());
    for (std::uint32_t x = 0; x < out_width; ++x) {
      const float* w = wx.data() + tx.offset[x];
      const float* p = line.data() + static_cast<std::size_t>(tx.first[x] - col0) * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t k = 0; k < tx.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      across[x * 4 + 0] = r;
      across[x * 4 + 1] = g;
      across[x * 4 + 2] = b;
      across[x * 4 + 3] = a;
    }
    while (first_reader < out_height && ty.first[first_reader] + ty.count[first_reader] <= y) ++first_reader;
    // Tap ranges start in increasing order, so the readers of row y follow one another.
    for (std::uint32_t oy = first_reader; oy < out_height && ty.first[oy] <= y; ++oy) {
      if (y >= ty.first[oy] + ty.count[oy]) continue;
      const double wk = ty.weights[ty.offset[oy] + (y - ty.first[oy])];
      double* to = acc.data() + static_cast<std::size_t>(oy) * line_values;
      for (std::size_t i = 0; i < line_values; ++i) to[i] += wk * across[i];
    }
  }

  std::vector<std::uint8_t> out(acc.size());
  for (std::size_t i = 0; i < acc.size(); ++i) out[i] = to_byte(acc[i]);
  return out;
}

std::vector<std::uint8_t> resize_lanczos3(const std::vector<std::uint8_t>& rgba, std::uint32_t sw, std::uint32_t sh,
                                          std::uint32_t dw, std::uint32_t dh) {
  if (sw == dw && sh == dh) return rgba;
  return resample_lanczos3_window(RgbaView{sw, sh, rgba}, dw, dh, 0, 0, dw, dh);
}

Rgba cover_crop_lanczos3(const RgbaView& source, std::uint32_t side) {
  const std::uint64_t w = source.width, h = source.height;
  // round(long * side / short), halves up, never below side.
  auto long_side = [side](std::uint64_t longer, std::uint64_t shorter) {
    return std::max<std::uint64_t>(side, (2 * longer * side + shorter) / (2 * shorter));
  };
  const std::uint64_t scaled_w = w <= h ? side : long_side(w, h);
  const std::uint64_t scaled_h = h <= w ? side : long_side(h, w);
  const std::uint64_t x0 = (scaled_w - side) / 2, y0 = (scaled_h - side) / 2;
  Rgba out{side, side, {}};
  if (w == side && h == side && known_channels(source.channels) &&
      source.pixels.size() >= std::size_t{side} * side * source.channels) {
    out.pixels.resize(std::size_t{side} * side * 4);
    widen_to_rgba(source.pixels.data(), std::size_t{side} * side, source.channels, out.pixels.data());
    return out;
  }
  out.pixels = resample_lanczos3_window(source, scaled_w, scaled_h, x0, y0, side, side);
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_png(const RgbaView& image) {
  if (image.width == 0 || image.height == 0 || !known_channels(image.channels) || image.width > INT_MAX / 4 ||
      image.height > INT_MAX || image.pixels.size() != std::size_t{image.width} * image.height * image.channels)
    return std::nullopt;
  std::vector<std::uint8_t> png;
  auto sink = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
  };
  const int channels = static_cast<int>(image.channels);
  if (!stbi_write_png_to_func(sink, &png, static_cast<int>(image.width), static_cast<int>(image.height), channels,
                              image.pixels.data(), static_cast<int>(image.width) * channels) ||
      png.empty())
    return std::nullopt;
  return png;
}

}  // namespace support::image
