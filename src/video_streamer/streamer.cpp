// The stream thread, the output thread and their start and stop.
#include <algorithm>
#include <chrono>
#include <string>

#include "media_transport/media_transport.h"
#include "platform/cg.h"
#include "support/log.h"
#include "support/thread.h"
#include "video_streamer/video_streamer.h"

namespace video_streamer {
namespace {

constexpr std::string_view kTag = "[orbalune-streamer] ";
constexpr std::uint32_t kMinimumSide = 64;
constexpr std::uint8_t kSettleCaptures = 8;
constexpr auto kOutputWait = std::chrono::milliseconds(20);
constexpr auto kCursorStep = std::chrono::milliseconds(8);

// The missing-capture warning is written once per process.
std::atomic<bool> g_capture_warned{false};

void log(const std::string& line) { support::log_line(kTag, line); }

std::string nal_list(std::span<const std::uint8_t> annex_b) {
  std::string out = "[";
  bool first = true;
  for (auto t : nal_unit_types(annex_b)) {
    if (!first) out += ", ";
    out += std::to_string(t);
    first = false;
  }
  return out + "]";
}

// Sends one frame; the first one of a thread is described in the log.
void broadcast_encoded_frame(const EncodedFrame& frame, std::uint32_t display_id, const PacketSink& sink, bool& first) {
  if (first) {
    first = false;
    log("First H.264 frame ready for display " + std::to_string(display_id) + ": " +
        std::to_string(frame.annex_b.size()) + " bytes, keyframe=" + (frame.keyframe ? "true" : "false") +
        ", nals=" + nal_list(frame.annex_b));
  }
  if (sink && *sink) (*sink)(screen_packet(frame));
}

std::deque<EncodedFrame> take_all(FrameQueue& queue) {
  std::lock_guard lock(queue.mutex);
  return std::exchange(queue.frames, {});
}

void run_output_loop(std::shared_ptr<FrameQueue> queue, std::shared_ptr<std::atomic<bool>> running,
                     std::uint32_t display_id, PacketSink sink) {
  bool first = true;
  for (;;) {
    std::deque<EncodedFrame> taken;
    {
      std::unique_lock lock(queue->mutex);
      while (queue->frames.empty() && running->load()) queue->ready.wait_for(lock, kOutputWait);
      taken = std::exchange(queue->frames, {});
    }
    if (taken.empty() && !running->load()) return;
    for (const auto& f : taken) broadcast_encoded_frame(f, display_id, sink, first);
  }
}

// The diagnostic line of the first encoded picture: sampled colour range and means.
std::string capture_line(const platform::cg::Image& image) {
  const std::uint32_t step_x = std::max(1u, image.width / 64), step_y = std::max(1u, image.height / 36);
  std::uint32_t lo = 255, hi = 0;
  std::uint64_t sum = 0, alpha = 0, samples = 0, pixels = 0;
  for (std::uint32_t y = 0; y < image.height; y += step_y) {
    const std::uint8_t* row = image.data.data() + y * image.bytes_per_row;
    for (std::uint32_t x = 0; x < image.width; x += step_x) {
      const std::uint8_t* p = row + 4 * x;
      for (int c = 0; c < 3; ++c) {
        lo = std::min<std::uint32_t>(lo, p[c]);
        hi = std::max<std::uint32_t>(hi, p[c]);
        sum += p[c];
        ++samples;
      }
      alpha += p[3];
      ++pixels;
    }
  }
  if (samples == 0) lo = hi = 0;
  return "Display frame capture active: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
         " (bytes_per_row: " + std::to_string(image.bytes_per_row) + ", rgb=" + std::to_string(lo) + ".." +
         std::to_string(hi) + ", avg_rgb=" + std::to_string(samples ? sum / samples : 0) +
         ", avg_alpha=" + std::to_string(pixels ? alpha / pixels : 0) + ")";
}

std::uint64_t micros_now() { return media_transport::now_micros(); }

struct StreamArgs {
  std::uint32_t display_id;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t rate;
  std::uint64_t interval;
  bool separate_cursor;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<CursorCache> cursors;
  PacketSink sink;
};

void run_stream_loop(StreamArgs a) {
  log("Starting display " + std::to_string(a.display_id) + ": " + std::to_string(a.width) + "x" +
      std::to_string(a.height) + " at " + std::to_string(a.rate) + " Hz");
  auto queue = std::make_shared<FrameQueue>();
  auto created = H264Encoder::create(a.width, a.height, a.rate, queue);
  if (!created) {
    log("Failed to initialize hardware H264 encoder: " + created.error());
    a.running->store(false);
    return;
  }
  std::unique_ptr<H264Encoder> encoder = std::move(*created);
  std::thread output;
  if (a.separate_cursor) {
    try {
      output = std::thread([queue, running = a.running, id = a.display_id, sink = a.sink] {
        support::set_current_thread_name("orbalune-screen-output");
        run_output_loop(queue, running, id, sink);
      });
    } catch (const std::system_error& e) {
      log("failed to spawn video output thread: " + std::string(e.what()));
      a.running->store(false);
      return;
    }
  }

  std::uint32_t frame_number = 0;
  bool first_sent = true;
  bool describe_capture = true;
  bool describe_cursor = true;
  bool force_next = false;
  bool waiting_logged = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> candidate;
  std::uint8_t candidate_count = 0;

  while (a.running->load()) {
    const auto pass_start = std::chrono::steady_clock::now();
    [&] {
      const std::uint64_t capture_time = micros_now();
      auto image = platform::cg::display_create_image(a.display_id);
      if (!image) {
        if (!g_capture_warned.exchange(true))
          log("Warning: CGDisplayCreateImage(" + std::to_string(a.display_id) +
              ") returned NULL; retaining the client's last real frame");
        return;
      }
      if (image->data.empty()) return;
      if (image->width < kMinimumSide || image->height < kMinimumSide) {
        if (!waiting_logged)
          log("Waiting for display " + std::to_string(a.display_id) + " to settle (temporary " +
              std::to_string(image->width) + "x" + std::to_string(image->height) + " surface)");
        waiting_logged = true;
        return;
      }
      waiting_logged = false;
      const std::pair size{image->width, image->height};
      const bool requested = image->width == a.width && image->height == a.height;
      if (requested) {
        candidate_count = 0;
      } else if (!candidate || *candidate != size) {
        log("Deferring transitional display size " + std::to_string(size.first) + "x" + std::to_string(size.second) +
            "; requested " + std::to_string(a.width) + "x" + std::to_string(a.height));
        candidate = size;
        candidate_count = 1;
        return;
      } else {
        if (candidate_count < 255) ++candidate_count;
        if (candidate_count < kSettleCaptures) return;
        if (candidate_count == kSettleCaptures)
          log("Accepting stable fallback display size " + std::to_string(size.first) + "x" +
              std::to_string(size.second));
      }
      if (requested) candidate.reset();

      if (image->width != encoder->width() || image->height != encoder->height()) {
        log("Recreating H264 hardware encoder for dimension change: " + std::to_string(encoder->width()) + "x" +
            std::to_string(encoder->height()) + " -> " + std::to_string(image->width) + "x" +
            std::to_string(image->height));
        auto replacement = H264Encoder::create(image->width, image->height, a.rate, queue);
        if (!replacement) {
          log("Failed to recreate encoder: " + replacement.error());
        } else {
          encoder = std::move(*replacement);
          force_next = true;
          describe_capture = true;
          describe_cursor = true;
        }
      }
      if (describe_capture) {
        describe_capture = false;
        log(capture_line(*image));
      }
      if (!a.separate_cursor) {
        if (auto at = mouse_location_on_display(a.display_id, image->width, image->height)) {
          if (describe_cursor) {
            describe_cursor = false;
            log("Mouse cursor active on display " + std::to_string(a.display_id) + " at (" + std::to_string(at->x) +
                ", " + std::to_string(at->y) + ") scale: (" + std::to_string(at->scale_x) + ", " +
                std::to_string(at->scale_y) + ")");
          }
          auto cursor = a.cursors->current(at->scale_x, at->scale_y);
          composite_cursor(image->data, image->width, image->height, image->bytes_per_row, *cursor, at->x, at->y);
        }
      }
      const bool force = force_next || is_forced_keyframe(frame_number, a.rate);
      auto encoded = encoder->encode(image->data, image->bytes_per_row, capture_time, frame_number, force);
      if (!encoded) {
        log("Encode error: " + encoded.error());
        return;
      }
      force_next = false;
      if (!a.separate_cursor)
        for (const auto& f : take_all(*queue)) broadcast_encoded_frame(f, a.display_id, a.sink, first_sent);
      ++frame_number;
    }();
    const auto elapsed = std::chrono::steady_clock::now() - pass_start;
    const auto interval = std::chrono::microseconds(a.interval);
    if (elapsed < interval && a.running->load()) std::this_thread::sleep_for(interval - elapsed);
  }
  encoder.reset();
  queue->ready.notify_all();
  if (output.joinable()) output.join();
}

void run_cursor_loop(std::uint32_t display_id, std::uint32_t width, std::uint32_t height,
                     std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<CursorCache> cursors, PacketSink sink) {
  CursorLoopState loop;
  while (running->load()) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    cursor_step(loop, *cursors, display_id, width, height, sink, static_cast<std::uint64_t>(now));
    std::this_thread::sleep_for(kCursorStep);
  }
}

}  // namespace

VideoStreamer::VideoStreamer()
    : running_(std::make_shared<std::atomic<bool>>(false)), cursors_(std::make_shared<CursorCache>()) {}

VideoStreamer::~VideoStreamer() { stop(); }

void VideoStreamer::start(std::uint32_t display_id, std::uint32_t width, std::uint32_t height,
                          std::uint32_t frame_rate, PacketSink sink) {
  stop();
  std::lock_guard lock(threads_mutex_);
  // Each run has its own flag, so a thread of an earlier run can never see it set again.
  running_ = std::make_shared<std::atomic<bool>>(true);
  const std::uint32_t rate = effective_frame_rate(frame_rate);
  if (separate_cursor_) {
    try {
      cursor_thread_ = std::thread([=, running = running_, cursors = cursors_] {
        support::set_current_thread_name("orbalune-screen-cursor");
        run_cursor_loop(display_id, width, height, running, cursors, sink);
      });
    } catch (const std::system_error& e) {
      log("failed to spawn cursor streamer thread: " + std::string(e.what()));
    }
  }
  StreamArgs args{display_id, width, height, rate, frame_interval_micros(rate), separate_cursor_, running_, cursors_, sink};
  try {
    stream_thread_ = std::thread([args = std::move(args)]() mutable {
      support::set_current_thread_name("orbalune-screen-streamer");
      run_stream_loop(std::move(args));
    });
  } catch (const std::system_error& e) {
    log("failed to spawn video streamer thread: " + std::string(e.what()));
    running_->store(false);
    if (cursor_thread_.joinable()) cursor_thread_.join();
  }
}

void VideoStreamer::stop() {
  std::lock_guard lock(threads_mutex_);
  running_->store(false);
  if (cursor_thread_.joinable()) cursor_thread_.join();
  if (stream_thread_.joinable()) stream_thread_.join();
}

}  // namespace video_streamer
