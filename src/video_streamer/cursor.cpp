// The pointer of a second screen: where it is, what it looks like, and the cursor loop.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <stb/stb_image.h>

#include "media_transport/media_transport.h"
#include "platform/cg.h"
#include "support/image.h"
#include "video_streamer/arrow_png.h"
#include "video_streamer/video_streamer.h"

namespace video_streamer {
namespace {

constexpr std::uint32_t kArrowUsedWidth = 42;
constexpr std::uint32_t kArrowUsedHeight = 65;
constexpr std::uint32_t kMaxPicture = 256;
constexpr std::size_t kCursorDataBytes = 262'144;
constexpr std::uint64_t kPictureCheckMs = 100;
constexpr std::uint64_t kPictureRepeatMs = 1000;

template <class T>
T rounded(double v) {
  return round_clamped<T>(v);
}

// Resizes 4-byte pixels while keeping their byte order: the first and third byte are swapped
// before and after, as the resampler works on RGBA.
std::vector<std::uint8_t> resize_keeping_order(std::vector<std::uint8_t> px, std::uint32_t sw, std::uint32_t sh,
                                               std::uint32_t dw, std::uint32_t dh) {
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
  auto out = support::image::resize_lanczos3(px, sw, sh, dw, dh);
  for (std::size_t i = 0; i + 3 < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  return out;
}

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (auto b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// width x 4 bytes of each row at `stride`; rows not fully inside `data` (or `limit`) are
// skipped.
std::vector<std::uint8_t> copy_rows(std::span<const std::uint8_t> data, std::size_t stride, std::uint32_t width,
                                    std::uint32_t height, std::size_t limit) {
  std::vector<std::uint8_t> out;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const std::size_t end = std::min(limit, data.size());
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::size_t at = static_cast<std::size_t>(y) * stride;
    if (at + row_bytes > end) continue;
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + row_bytes));
  }
  return out;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void send_cursor_packet(const PacketSink& sink, std::uint8_t sub_kind, std::vector<std::uint8_t> payload,
                        std::uint32_t& sequence) {
  auto packet = media_transport::MediaPacket::encode(
      media_transport::MediaPacket::cursor(sub_kind, sequence, media_transport::now_micros(), std::move(payload)));
  ++sequence;
  if (sink && *sink) (*sink)(std::move(packet));
}

}  // namespace

CursorImageHandle CursorCache::remember(std::pair<std::uint32_t, std::uint32_t> key, CursorImage image) {
  const std::uint64_t hash = fnv1a(image.pixels);
  std::lock_guard lock(mutex_);
  auto it = native_.find(key);
  if (it != native_.end()) {
    const CursorImage& old = *it->second.image;
    if (it->second.hash == hash && old.hot_x == image.hot_x && old.hot_y == image.hot_y && old.width == image.width &&
        old.height == image.height)
      return it->second.image;
  }
  auto handle = std::make_shared<const CursorImage>(std::move(image));
  native_[key] = Native{handle, hash};
  return handle;
}

CursorImageHandle CursorCache::current(double sx, double sy) {
  const std::pair key{rounded<std::uint32_t>(sx * 1000), rounded<std::uint32_t>(sy * 1000)};
  auto finish = [&](std::vector<std::uint8_t> pixels, std::uint32_t w, std::uint32_t h, double width_pt,
                    double height_pt, platform::cg::Point hot) -> CursorImageHandle {
    const std::uint32_t tw = std::max(1u, rounded<std::uint32_t>(width_pt * sx));
    const std::uint32_t th = std::max(1u, rounded<std::uint32_t>(height_pt * sy));
    CursorImage image;
    image.pixels = (w == tw && h == th) ? std::move(pixels) : resize_keeping_order(std::move(pixels), w, h, tw, th);
    image.width = tw;
    image.height = th;
    image.hot_x = rounded<std::int32_t>(hot.x * sx);
    image.hot_y = rounded<std::int32_t>(hot.y * sy);
    return remember(key, std::move(image));
  };
  // The system's current cursor, from the representation that fits the target best.
  if (auto cursor = platform::cg::current_system_cursor(); cursor && cursor->width > 0 && cursor->height > 0) {
    const std::uint32_t tw = std::max(1u, rounded<std::uint32_t>(cursor->width * sx));
    const std::uint32_t th = std::max(1u, rounded<std::uint32_t>(cursor->height * sy));
    const platform::cg::CursorRepresentation* chosen = nullptr;
    for (const auto& rep : cursor->representations) {
      if (rep.pixels_wide == 0 || rep.pixels_high == 0) continue;
      if (rep.pixels_wide == tw && rep.pixels_high == th) {
        chosen = &rep;
        break;
      }
      const auto diff = [&](const platform::cg::CursorRepresentation& r) {
        return std::abs(static_cast<std::int64_t>(r.pixels_wide) - tw);
      };
      if (!chosen || diff(rep) < diff(*chosen)) chosen = &rep;
    }
    if (chosen) {
      auto pixels = copy_rows(chosen->data, chosen->bytes_per_row, chosen->pixels_wide, chosen->pixels_high,
                              std::numeric_limits<std::size_t>::max());
      if (pixels.size() == static_cast<std::size_t>(chosen->pixels_wide) * chosen->pixels_high * 4)
        return finish(std::move(pixels), chosen->pixels_wide, chosen->pixels_high, cursor->width, cursor->height,
                      cursor->hot_spot);
    }
  }
  // The global cursor data.
  if (auto data = platform::cg::global_cursor_data();
      data && data->bytes_per_row >= 1 && data->rect.width > 0 && data->rect.height > 0) {
    const std::uint32_t w = rounded<std::uint32_t>(data->rect.width), h = rounded<std::uint32_t>(data->rect.height);
    auto pixels = copy_rows(data->data, data->bytes_per_row, w, h, kCursorDataBytes);
    if (w > 0 && h > 0 && pixels.size() == static_cast<std::size_t>(w) * h * 4)
      return finish(std::move(pixels), w, h, data->rect.width, data->rect.height, data->hot_spot);
  }
  return builtin(std::max(16u, rounded<std::uint32_t>(28 * sx)), std::max(25u, rounded<std::uint32_t>(40 * sy)));
}

CursorImageHandle CursorCache::builtin(std::uint32_t w, std::uint32_t h) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = builtin_.find({w, h}); it != builtin_.end()) return it->second;
  }
  int pw = 0, ph = 0, channels = 0;
  stbi_uc* decoded = stbi_load_from_memory(kArrowPng, static_cast<int>(sizeof kArrowPng), &pw, &ph, &channels, 4);
  if (!decoded || pw < static_cast<int>(kArrowUsedWidth) || ph < static_cast<int>(kArrowUsedHeight)) {
    if (decoded) stbi_image_free(decoded);
    // The picture is part of the program; it cannot fail to decode.
    std::abort();
  }
  std::vector<std::uint8_t> used;
  used.reserve(kArrowUsedWidth * kArrowUsedHeight * 4);
  for (std::uint32_t y = 0; y < kArrowUsedHeight; ++y)
    used.insert(used.end(), decoded + static_cast<std::size_t>(y) * pw * 4,
                decoded + static_cast<std::size_t>(y) * pw * 4 + kArrowUsedWidth * 4);
  stbi_image_free(decoded);
  const std::uint32_t tw = std::max(1u, w), th = std::max(1u, h);
  auto rgba = support::image::resize_lanczos3(used, kArrowUsedWidth, kArrowUsedHeight, tw, th);
  CursorImage image;
  image.width = tw;
  image.height = th;
  image.pixels.resize(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const std::uint32_t a = rgba[i + 3];
    image.pixels[i] = static_cast<std::uint8_t>((rgba[i + 2] * a + 127) / 255);
    image.pixels[i + 1] = static_cast<std::uint8_t>((rgba[i + 1] * a + 127) / 255);
    image.pixels[i + 2] = static_cast<std::uint8_t>((rgba[i] * a + 127) / 255);
    image.pixels[i + 3] = static_cast<std::uint8_t>(a);
  }
  image.hot_x = std::max(1, rounded<std::int32_t>(static_cast<double>(tw) / kArrowUsedWidth));
  image.hot_y = std::max(1, rounded<std::int32_t>(static_cast<double>(th) / kArrowUsedHeight));
  auto handle = std::make_shared<const CursorImage>(std::move(image));
  std::lock_guard lock(mutex_);
  return builtin_.try_emplace({w, h}, handle).first->second;
}

std::optional<PointerOnDisplay> mouse_location_on_display(std::uint32_t display_id, std::uint32_t stream_width,
                                                          std::uint32_t stream_height) {
  auto source = platform::cg::create_event_source(platform::cg::SourceState::CombinedSession);
  if (!source) return std::nullopt;
  auto event = platform::cg::create_event(source->get());
  if (!event) return std::nullopt;
  auto bounds = platform::cg::display_bounds(display_id);
  if (!bounds || !(bounds->width > 0) || !(bounds->height > 0)) return std::nullopt;
  const auto& b = *bounds;
  const auto& at = event->location;
  if (!(b.x <= at.x && at.x < b.x + b.width && b.y <= at.y && at.y < b.y + b.height)) return std::nullopt;
  PointerOnDisplay out;
  out.x = rounded<std::int32_t>((at.x - b.x) / b.width * stream_width);
  out.y = rounded<std::int32_t>((at.y - b.y) / b.height * stream_height);
  out.scale_x = stream_width / b.width;
  out.scale_y = stream_height / b.height;
  return out;
}

void composite_cursor(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                      std::size_t bytes_per_row, const CursorImage& cursor, std::int32_t x, std::int32_t y) {
  if (cursor.pixels.size() < static_cast<std::size_t>(cursor.width) * cursor.height * 4) return;
  for (std::uint32_t cy = 0; cy < cursor.height; ++cy) {
    const std::int64_t py = static_cast<std::int64_t>(y) - cursor.hot_y + cy;
    if (py < 0 || py >= height) continue;
    for (std::uint32_t cx = 0; cx < cursor.width; ++cx) {
      const std::int64_t px = static_cast<std::int64_t>(x) - cursor.hot_x + cx;
      if (px < 0 || px >= width) continue;
      const std::uint8_t* c = cursor.pixels.data() + (static_cast<std::size_t>(cy) * cursor.width + cx) * 4;
      const std::uint32_t a = c[3];
      if (a == 0) continue;
      std::uint8_t* p = bgra.data() + static_cast<std::size_t>(py) * bytes_per_row + static_cast<std::size_t>(px) * 4;
      for (int k = 0; k < 3; ++k)
        p[k] = a == 255 ? c[k] : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (p[k] * (255 - a) + 127) / 255 + c[k]));
    }
  }
}

std::vector<std::uint8_t> cursor_position_payload(bool visible, std::int32_t pixel_x, std::int32_t pixel_y,
                                                  std::uint32_t stream_width, std::uint32_t stream_height) {
  std::vector<std::uint8_t> out;
  out.push_back(visible ? 1 : 0);
  auto scaled = [](std::int32_t pixel, std::uint32_t extent) {
    const std::uint64_t v = static_cast<std::uint64_t>(std::max(0, pixel)) * 65535 / std::max(1u, extent);
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(65535, v));
  };
  put_u16(out, visible ? scaled(pixel_x, stream_width) : 0);
  put_u16(out, visible ? scaled(pixel_y, stream_height) : 0);
  return out;
}

std::optional<std::vector<std::uint8_t>> cursor_picture_payload(const CursorImage& image, std::uint32_t stream_width,
                                                                std::uint32_t stream_height) {
  if (image.width < 1 || image.width > kMaxPicture || image.height < 1 || image.height > kMaxPicture) return std::nullopt;
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(12 + image.pixels.size());
  put_u16(out, static_cast<std::uint16_t>(image.width));
  put_u16(out, static_cast<std::uint16_t>(image.height));
  put_u16(out, static_cast<std::uint16_t>(std::clamp<std::int32_t>(image.hot_x, -32768, 32767)));
  put_u16(out, static_cast<std::uint16_t>(std::clamp<std::int32_t>(image.hot_y, -32768, 32767)));
  put_u16(out, static_cast<std::uint16_t>(std::min<std::uint32_t>(65535, stream_width)));
  put_u16(out, static_cast<std::uint16_t>(std::min<std::uint32_t>(65535, stream_height)));
  out.insert(out.end(), image.pixels.begin(), image.pixels.end());
  return out;
}

void cursor_step(CursorLoopState& loop, CursorCache& cache, std::uint32_t display_id, std::uint32_t stream_width,
                 std::uint32_t stream_height, const PacketSink& sink, std::uint64_t now_ms) {
  auto at = mouse_location_on_display(display_id, stream_width, stream_height);
  if (!at) {
    if (loop.was_visible) send_cursor_packet(sink, media_transport::kSubKindCursorPosition, cursor_position_payload(false, 0, 0, 0, 0), loop.sequence);
    loop.was_visible = false;
    return;
  }
  auto payload = cursor_position_payload(true, at->x, at->y, stream_width, stream_height);
  const std::pair position{static_cast<std::uint16_t>(payload[1] << 8 | payload[2]),
                           static_cast<std::uint16_t>(payload[3] << 8 | payload[4])};
  if (!loop.last_check_ms || now_ms - *loop.last_check_ms >= kPictureCheckMs) {
    loop.last_check_ms = now_ms;
    auto picture = cache.current(at->scale_x, at->scale_y);
    if (picture != loop.last_picture || now_ms - loop.last_picture_ms >= kPictureRepeatMs) {
      if (auto bytes = cursor_picture_payload(*picture, stream_width, stream_height)) {
        send_cursor_packet(sink, media_transport::kSubKindCursorImage, std::move(*bytes), loop.sequence);
        loop.last_picture = picture;
        loop.last_picture_ms = now_ms;
      }
    }
  }
  if (!loop.was_visible || loop.last_position != position) {
    send_cursor_packet(sink, media_transport::kSubKindCursorPosition, std::move(payload), loop.sequence);
    loop.last_position = position;
  }
  loop.was_visible = true;
}

}  // namespace video_streamer
