// The stream thread's chain, as stages (support/stages.h):
//   capture → cursor (unless the device draws it) → encoder → [output thread] → packets.
// The capture source opens the chain when the stream starts, hands on one settled picture per
// frame period and closes the chain when the stream ends; the output thread stands between the
// encoder and the packets when the cursor goes separately.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "platform/cg.h"
#include "support/result.h"
#include "support/stages.h"
#include "video_streamer/video_streamer.h"

namespace video_streamer {

// A captured picture on its way down the chain. The rows are the capture's: a stage may draw
// into them before handing the picture on.
struct CapturedPicture {
  std::span<std::uint8_t> bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes_per_row = 0;
  std::uint64_t capture_time = 0;  // microseconds since the epoch
  // Its size differs from the picture handed on before it (the first: from the requested size).
  bool new_size = false;
};

// Captures the display once per pass and hands on the pictures that have settled: one of the
// requested size at once, another size only once 8 captures in a row had it ("Deferring
// transitional display size ..." at the first, "Accepting stable fallback display size ..." at
// the 8th). A missing capture (warned of once per process), an empty one and one under 64
// pixels in either direction ("Waiting for display ... to settle", once until a larger one
// comes) hand on nothing. The first picture and each of a new size are described in the log
// ("Display frame capture active: ...").
class CaptureSource : public support::Source<CapturedPicture> {
 public:
  CaptureSource(std::uint32_t display_id, std::uint32_t width, std::uint32_t height);

  // One capture and what follows; false when a sink refused the picture.
  bool pass();
  // Opens the chain, passes once per `interval` (less the pass's own time) while `running`, and
  // closes the chain; also when a push fails. False when the chain could not open or a push
  // failed.
  bool run(const std::atomic<bool>& running, std::chrono::microseconds interval);

 private:
  std::uint32_t display_id_;
  std::uint32_t width_;
  std::uint32_t height_;
  platform::cg::Image image_;
  std::pair<std::uint32_t, std::uint32_t> last_size_;
  bool described_ = false;
  bool waiting_logged_ = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> candidate_;
  std::uint8_t candidate_count_ = 0;
};

// Draws the system cursor into each picture where the pointer is on the display; the first
// picture it draws on, and the first after a new size, is described in the log ("Mouse cursor
// active on display ...").
class CursorStage final : public support::Sink<CapturedPicture>, public support::Source<CapturedPicture> {
 public:
  CursorStage(std::uint32_t display_id, std::shared_ptr<CursorCache> cursors);

  bool open() override;
  bool push(const CapturedPicture& picture) override;
  void close() override;

 private:
  std::uint32_t display_id_;
  std::shared_ptr<CursorCache> cursors_;
  bool describe_ = true;
};

// Encodes each picture into H.264 and hands on the access units that come out. Opening makes
// the encoder at the requested size ("Failed to initialize hardware H264 encoder: ..." when it
// cannot). A picture of another size re-creates the encoder first ("Recreating H264 hardware
// encoder for dimension change: ...", or "Failed to recreate encoder: ..." and the old one goes
// on) and makes the next frame a keyframe, as is every frame the frame numbering forces. A
// picture that fails to encode ("Encode error: ...") is lost and the chain goes on.
class EncodeStage final : public support::Sink<CapturedPicture>, public support::Source<EncodedFrame> {
 public:
  using MakeEncoder = std::function<support::Result<std::unique_ptr<H264Encoder>>(
      std::uint32_t width, std::uint32_t height, std::uint32_t rate, std::shared_ptr<FrameQueue> queue)>;
  EncodeStage(std::uint32_t width, std::uint32_t height, std::uint32_t rate, MakeEncoder make_encoder = {});

  bool open() override;
  bool push(const CapturedPicture& picture) override;
  void close() override;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t rate_;
  MakeEncoder make_encoder_;
  std::shared_ptr<FrameQueue> queue_ = std::make_shared<FrameQueue>();
  std::unique_ptr<H264Encoder> encoder_;
  std::uint32_t frame_number_ = 0;
  bool force_next_ = false;
};

// Hands each access unit to the output thread "orbalune-screen-output", which feeds the stages
// after it, so that the stream thread never waits for them. Opening starts the thread ("failed
// to spawn video output thread: ..." when it cannot); closing lets it hand on what is queued
// and joins it. Once a stage after it has refused a unit, the next push fails.
class OutputStage final : public support::Sink<EncodedFrame>, public support::Source<EncodedFrame> {
 public:
  OutputStage() = default;
  OutputStage(const OutputStage&) = delete;
  OutputStage& operator=(const OutputStage&) = delete;
  ~OutputStage() override { close(); }

  bool open() override;
  bool push(const EncodedFrame& frame) override;
  void close() override;

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<EncodedFrame> frames_;
  bool closing_ = false;
  std::atomic<bool> refused_{false};
  std::thread thread_;
};

// Sends each access unit to the display's device as a screen-video packet; the first one after
// opening is described in the log ("First H.264 frame ready for display ...").
class PacketStage final : public support::Sink<EncodedFrame> {
 public:
  PacketStage(std::uint32_t display_id, PacketSink sink);

  bool open() override;
  bool push(const EncodedFrame& frame) override;
  void close() override {}

 private:
  std::uint32_t display_id_;
  PacketSink sink_;
  bool first_ = true;
};

}  // namespace video_streamer
