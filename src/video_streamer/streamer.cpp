// The stream thread and the cursor thread, and their start and stop.
#include <algorithm>
#include <chrono>
#include <string>

#include "support/log.h"
#include "support/thread.h"
#include "video_streamer/stream_stages.h"
#include "video_streamer/video_streamer.h"

namespace video_streamer {
namespace {

constexpr std::string_view kTag = "[orbalune-streamer] ";
constexpr auto kCursorStep = std::chrono::milliseconds(8);

void log(const std::string& line) { support::log_line(kTag, line); }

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

// The stream thread: capture → cursor (unless the device draws it) → encoder → packets, with
// the output thread before the packets when the cursor goes separately. A chain that cannot
// open, or that a stage stops, ends the stream.
void run_stream_loop(StreamArgs a) {
  log("Starting display " + std::to_string(a.display_id) + ": " + std::to_string(a.width) + "x" +
      std::to_string(a.height) + " at " + std::to_string(a.rate) + " Hz");
  PacketStage packets(a.display_id, a.sink);
  OutputStage output;
  EncodeStage encode(a.width, a.height, a.rate);
  CursorStage cursor(a.display_id, a.cursors);
  CaptureSource capture(a.display_id, a.width, a.height);
  if (a.separate_cursor) {
    output.add_sink(packets);
    encode.add_sink(output);
    capture.add_sink(encode);
  } else {
    encode.add_sink(packets);
    cursor.add_sink(encode);
    capture.add_sink(cursor);
  }
  if (!capture.run(*a.running, std::chrono::microseconds(a.interval))) a.running->store(false);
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
