// The picture of a second screen as an H.264 stream: the stream thread captures the display,
// draws the pointer into it (unless the device draws it itself), encodes it with x264 and
// hands each access unit as a screen-video media packet to the display's packet sink; with a
// separate cursor a cursor thread sends the pointer's position and picture beside it and an
// output thread delivers the encoded frames.
#pragma once

#include <atomic>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/result.h"

namespace video_streamer {

// A double as an integer of type T: rounded half away from zero and clamped to T's range;
// NaN gives 0.
template <class T>
T round_clamped(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

// Sends the bytes of one encoded media packet to the display's device. Must not block.
using PacketSink = std::shared_ptr<const std::function<void(std::vector<std::uint8_t>)>>;

// ---- Stream parameters ----

// 1 to 59 as given; 0 and 60 or more stream at 60.
std::uint32_t effective_frame_rate(std::uint32_t requested);
// 1,000,000 / rate in whole microseconds.
std::uint64_t frame_interval_micros(std::uint32_t rate);
// Whether frame `n` is forced to be a keyframe: frame 0 and every multiple of rate / 2 (at
// least 1).
bool is_forced_keyframe(std::uint32_t frame_number, std::uint32_t rate);
// Average bit rate in bits per second for a picture of width x height pixels.
std::uint32_t bit_rate_for(std::uint32_t width, std::uint32_t height);

// ---- Encoder ----

struct EncodedFrame {
  std::vector<std::uint8_t> annex_b;  // every NAL unit behind 00 00 00 01
  std::uint64_t capture_time = 0;     // microseconds since the epoch
  std::uint32_t frame_number = 0;
  bool keyframe = false;
};

// The queue between the encoder and whoever sends its frames.
struct FrameQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<EncodedFrame> frames;
};

// One H.264 encoder (x264: ultrafast, zero latency, baseline, one reference, no B-frames,
// average bit rate with the peak held at it, a keyframe at least every 2 x rate frames, no
// scene-cut keyframes, headers before every keyframe, Annex-B). 4:2:0 pictures have even
// sizes (the stream cannot even crop one pixel), so an odd width or height is sent one larger,
// its last column or row repeated.
class H264Encoder {
 public:
  // "VTCompressionSessionCreate failed with status -1" when x264 refuses.
  static support::Result<std::unique_ptr<H264Encoder>> create(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t frame_rate,
                                                              std::shared_ptr<FrameQueue> queue = nullptr);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::shared_ptr<FrameQueue>& queue() const { return queue_; }

  // Encodes one BGRA picture of the encoder's size (rows of `bytes_per_row` bytes) and queues
  // what comes out. Errors are the encode-error texts.
  support::Status encode(std::span<const std::uint8_t> bgra, std::size_t bytes_per_row, std::uint64_t capture_time,
                         std::uint32_t frame_number, bool force_keyframe);

 private:
  struct Impl;
  H264Encoder(std::uint32_t width, std::uint32_t height, std::shared_ptr<FrameQueue> queue, std::unique_ptr<Impl> impl);
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<FrameQueue> queue_;
  std::unique_ptr<Impl> impl_;
};

// NAL unit types (low five bits of the byte after each 3- or 4-byte start code), in order.
std::vector<std::uint8_t> nal_unit_types(std::span<const std::uint8_t> annex_b);

// The kind-3 packet of one encoded frame, encoded.
std::vector<std::uint8_t> screen_packet(const EncodedFrame& frame);

// ---- Cursor ----

// A cursor picture: BGRA premultiplied, rows of width x 4 bytes.
struct CursorImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};
using CursorImageHandle = std::shared_ptr<const CursorImage>;

// The pictures built for one display's threads: the system cursor by scale, the built-in
// arrow by size. Unchanged pictures come back as the very same handle.
class CursorCache {
 public:
  // The current system cursor at (sx, sy): the system's cursor, else the global cursor data,
  // else the built-in arrow at (round(28 sx) >= 16, round(40 sy) >= 25). Never empty.
  CursorImageHandle current(double sx, double sy);
  // The built-in arrow at w x h with hot spot (round(w / 42), round(h / 65)), each at least 1.
  CursorImageHandle builtin(std::uint32_t w, std::uint32_t h);

 private:
  struct Native {
    CursorImageHandle image;
    std::uint64_t hash = 0;
  };
  CursorImageHandle remember(std::pair<std::uint32_t, std::uint32_t> key, CursorImage image);
  std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, Native> native_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, CursorImageHandle> builtin_;
};

// Where the pointer is on a display, in stream pixels, with the scales stream / display.
struct PointerOnDisplay {
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale_x = 1;
  double scale_y = 1;
};
std::optional<PointerOnDisplay> mouse_location_on_display(std::uint32_t display_id, std::uint32_t stream_width,
                                                          std::uint32_t stream_height);

// Blends a premultiplied cursor into a BGRA picture with its hot spot at (x, y).
void composite_cursor(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                      std::size_t bytes_per_row, const CursorImage& cursor, std::int32_t x, std::int32_t y);

// Payloads of the two cursor packets.
std::vector<std::uint8_t> cursor_position_payload(bool visible, std::int32_t pixel_x, std::int32_t pixel_y,
                                                  std::uint32_t stream_width, std::uint32_t stream_height);
// Nothing when the picture is not 1..256 in both directions with width x height x 4 bytes.
std::optional<std::vector<std::uint8_t>> cursor_picture_payload(const CursorImage& image, std::uint32_t stream_width,
                                                                std::uint32_t stream_height);

// The cursor loop's state between steps, so that steps can be driven one at a time.
struct CursorLoopState {
  bool was_visible = false;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_position;
  CursorImageHandle last_picture;
  std::optional<std::uint64_t> last_check_ms;  // steady milliseconds
  std::uint64_t last_picture_ms = 0;
  std::uint32_t sequence = 0;
};
// One step of the cursor loop at steady time `now_ms`.
void cursor_step(CursorLoopState& loop, CursorCache& cache, std::uint32_t display_id, std::uint32_t stream_width,
                 std::uint32_t stream_height, const PacketSink& sink, std::uint64_t now_ms);

// ---- The streamer ----

class VideoStreamer {
 public:
  VideoStreamer();
  ~VideoStreamer();
  VideoStreamer(const VideoStreamer&) = delete;
  VideoStreamer& operator=(const VideoStreamer&) = delete;

  void set_separate_cursor(bool on) { separate_cursor_ = on; }
  bool separate_cursor() const { return separate_cursor_; }

  // Stops any running threads, then streams `display_id` at width x height.
  void start(std::uint32_t display_id, std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
             PacketSink sink);
  // Ends the threads and waits for them.
  void stop();
  bool running() const { return running_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<CursorCache> cursors_;
  std::mutex threads_mutex_;
  std::thread stream_thread_;
  std::thread cursor_thread_;
  bool separate_cursor_ = false;
};

}  // namespace video_streamer
