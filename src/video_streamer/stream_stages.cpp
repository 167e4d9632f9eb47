#include "video_streamer/stream_stages.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "media_transport/media_transport.h"
#include "support/log.h"
#include "support/thread.h"

namespace video_streamer {
namespace {

constexpr std::string_view kTag = "[orbalune-streamer] ";
constexpr std::uint32_t kMinimumSide = 64;
constexpr std::uint8_t kSettleCaptures = 8;
constexpr auto kOutputWait = std::chrono::milliseconds(20);

// The missing-capture warning is written once per process, as the system's streamer does.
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

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The diagnostic line of a picture: sampled colour range and means.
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
  return "Display frame capture active: " + size_text(image.width, image.height) +
         " (bytes_per_row: " + std::to_string(image.bytes_per_row) + ", rgb=" + std::to_string(lo) + ".." +
         std::to_string(hi) + ", avg_rgb=" + std::to_string(samples ? sum / samples : 0) +
         ", avg_alpha=" + std::to_string(pixels ? alpha / pixels : 0) + ")";
}

}  // namespace

// ---- Capture ------------------------------------------------------------------------------------

CaptureSource::CaptureSource(std::uint32_t display_id, std::uint32_t width, std::uint32_t height)
    : display_id_(display_id), width_(width), height_(height), last_size_(width, height) {}

bool CaptureSource::pass() {
  const std::uint64_t capture_time = media_transport::now_micros();
  auto image = platform::cg::display_create_image(display_id_);
  if (!image) {
    if (!g_capture_warned.exchange(true))
      log("Warning: CGDisplayCreateImage(" + std::to_string(display_id_) +
          ") returned NULL; retaining the client's last real frame");
    return true;
  }
  if (image->data.empty()) return true;
  if (image->width < kMinimumSide || image->height < kMinimumSide) {
    if (!waiting_logged_)
      log("Waiting for display " + std::to_string(display_id_) + " to settle (temporary " +
          size_text(image->width, image->height) + " surface)");
    waiting_logged_ = true;
    return true;
  }
  waiting_logged_ = false;
  const std::pair size{image->width, image->height};
  const bool requested = image->width == width_ && image->height == height_;
  if (requested) {
    candidate_count_ = 0;
    candidate_.reset();
  } else if (!candidate_ || *candidate_ != size) {
    log("Deferring transitional display size " + size_text(size.first, size.second) + "; requested " +
        size_text(width_, height_));
    candidate_ = size;
    candidate_count_ = 1;
    return true;
  } else {
    if (candidate_count_ < 255) ++candidate_count_;
    if (candidate_count_ < kSettleCaptures) return true;
    if (candidate_count_ == kSettleCaptures)
      log("Accepting stable fallback display size " + size_text(size.first, size.second));
  }

  image_ = std::move(*image);
  const bool new_size = size != last_size_;
  last_size_ = size;
  if (!described_ || new_size) {
    described_ = true;
    log(capture_line(image_));
  }
  const CapturedPicture picture{image_.data, image_.width, image_.height, image_.bytes_per_row, capture_time, new_size};
  return push_to_sinks(picture);
}

bool CaptureSource::run(const std::atomic<bool>& running, std::chrono::microseconds interval) {
  if (!open_sinks()) return false;
  bool went_on = true;
  while (went_on && running.load()) {
    const auto pass_start = std::chrono::steady_clock::now();
    went_on = pass();
    const auto elapsed = std::chrono::steady_clock::now() - pass_start;
    if (went_on && elapsed < interval && running.load()) std::this_thread::sleep_for(interval - elapsed);
  }
  close_sinks();
  return went_on;
}

// ---- Cursor -------------------------------------------------------------------------------------

CursorStage::CursorStage(std::uint32_t display_id, std::shared_ptr<CursorCache> cursors)
    : display_id_(display_id), cursors_(std::move(cursors)) {}

bool CursorStage::open() {
  describe_ = true;
  return open_sinks();
}

void CursorStage::close() { close_sinks(); }

bool CursorStage::push(const CapturedPicture& picture) {
  if (picture.new_size) describe_ = true;
  if (auto at = mouse_location_on_display(display_id_, picture.width, picture.height)) {
    if (describe_) {
      describe_ = false;
      log("Mouse cursor active on display " + std::to_string(display_id_) + " at (" + std::to_string(at->x) + ", " +
          std::to_string(at->y) + ") scale: (" + std::to_string(at->scale_x) + ", " + std::to_string(at->scale_y) + ")");
    }
    auto cursor = cursors_->current(at->scale_x, at->scale_y);
    composite_cursor(picture.bgra, picture.width, picture.height, picture.bytes_per_row, *cursor, at->x, at->y);
  }
  return push_to_sinks(picture);
}

// ---- Encoder ------------------------------------------------------------------------------------

EncodeStage::EncodeStage(std::uint32_t width, std::uint32_t height, std::uint32_t rate, MakeEncoder make_encoder)
    : width_(width), height_(height), rate_(rate), make_encoder_(std::move(make_encoder)) {
  if (!make_encoder_) {
    make_encoder_ = [](std::uint32_t w, std::uint32_t h, std::uint32_t r, std::shared_ptr<FrameQueue> queue) {
      return H264Encoder::create(w, h, r, std::move(queue));
    };
  }
}

bool EncodeStage::open() {
  auto created = make_encoder_(width_, height_, rate_, queue_);
  if (!created) {
    log("Failed to initialize hardware H264 encoder: " + created.error());
    return false;
  }
  encoder_ = std::move(*created);
  frame_number_ = 0;
  force_next_ = false;
  if (open_sinks()) return true;
  encoder_.reset();
  return false;
}

void EncodeStage::close() {
  close_sinks();
  encoder_.reset();
  std::lock_guard lock(queue_->mutex);
  queue_->frames.clear();
}

bool EncodeStage::push(const CapturedPicture& picture) {
  if (picture.width != encoder_->width() || picture.height != encoder_->height()) {
    log("Recreating H264 hardware encoder for dimension change: " + size_text(encoder_->width(), encoder_->height()) +
        " -> " + size_text(picture.width, picture.height));
    auto replacement = make_encoder_(picture.width, picture.height, rate_, queue_);
    if (!replacement) {
      log("Failed to recreate encoder: " + replacement.error());
    } else {
      encoder_ = std::move(*replacement);
      force_next_ = true;
    }
  }
  const bool force = force_next_ || is_forced_keyframe(frame_number_, rate_);
  auto encoded = encoder_->encode(picture.bgra, picture.bytes_per_row, picture.capture_time, frame_number_, force);
  if (!encoded) {
    log("Encode error: " + encoded.error());
    return true;
  }
  force_next_ = false;
  std::deque<EncodedFrame> frames;
  {
    std::lock_guard lock(queue_->mutex);
    frames.swap(queue_->frames);
  }
  for (const auto& frame : frames)
    if (!push_to_sinks(frame)) return false;
  ++frame_number_;
  return true;
}

// ---- Output thread ------------------------------------------------------------------------------

bool OutputStage::open() {
  if (!open_sinks()) return false;
  {
    std::lock_guard lock(mutex_);
    closing_ = false;
    frames_.clear();
  }
  refused_ = false;
  try {
    thread_ = std::thread([this] {
      support::set_current_thread_name("orbalune-screen-output");
      run();
    });
  } catch (const std::system_error& e) {
    log("failed to spawn video output thread: " + std::string(e.what()));
    close_sinks();
    return false;
  }
  return true;
}

bool OutputStage::push(const EncodedFrame& frame) {
  if (refused_.load()) return false;
  {
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
  }
  ready_.notify_one();
  return true;
}

void OutputStage::close() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  thread_.join();
  close_sinks();
}

void OutputStage::run() {
  for (;;) {
    std::deque<EncodedFrame> taken;
    {
      std::unique_lock lock(mutex_);
      while (frames_.empty() && !closing_) ready_.wait_for(lock, kOutputWait);
      taken.swap(frames_);
      if (taken.empty() && closing_) return;
    }
    for (const auto& frame : taken) {
      if (!push_to_sinks(frame)) {
        refused_ = true;
        return;
      }
    }
  }
}

// ---- Packets ------------------------------------------------------------------------------------

PacketStage::PacketStage(std::uint32_t display_id, PacketSink sink) : display_id_(display_id), sink_(std::move(sink)) {}

bool PacketStage::open() {
  first_ = true;
  return true;
}

bool PacketStage::push(const EncodedFrame& frame) {
  if (first_) {
    first_ = false;
    log("First H.264 frame ready for display " + std::to_string(display_id_) + ": " +
        std::to_string(frame.annex_b.size()) + " bytes, keyframe=" + (frame.keyframe ? "true" : "false") +
        ", nals=" + nal_list(frame.annex_b));
  }
  if (sink_ && *sink_) (*sink_)(screen_packet(frame));
  return true;
}

}  // namespace video_streamer
