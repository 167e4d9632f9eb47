// The trackpad worker: one thread that owns all trackpad state and produces all trackpad
// output. It applies queued events as they arrive and every 4 ms runs a frame step that
// emits that frame's share of the accumulated pointer motion.
//
// Every output tries three injectors in order and stops at the first that works: the
// virtual HID helper in pointer mode, CoreGraphics events posted at the HID event tap, and
// the input-simulation library (created on first need).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cg.h"
#include "platform/inputsim.h"
#include "support/result.h"
#include "trackpad/event.h"
#include "trackpad/geometry.h"
#include "trackpad/queue.h"
#include "trackpad/sequence.h"
#include "virtual_hid/virtual_hid.h"

namespace trackpad {

using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kFramePeriod{4};
inline constexpr std::size_t kDrainLimit = 63;
inline constexpr double kDefaultMoveInterval = 0.016666666666666666;  // 1/60 s
inline constexpr double kOpticalGainAtRest = 3.0;

// Pointer motion not yet emitted, and what the acceleration remembers between moves.
struct MotionState {
  bool motion_active = false;          // the frame step emits motion only while set
  Point pending_motion{0, 0};          // accelerated motion not yet emitted, in points
  std::uint8_t motion_frames_left = 0; // frames over which pending_motion is still spread
  double move_interval = kDefaultMoveInterval;  // estimated seconds between move samples
  std::optional<TimePoint> last_move_at;
  double optical_gain = kOpticalGainAtRest;
};

// Two-finger scrolling and momentum. Nothing in this build starts a scroll contact or
// momentum yet, so the scroll step finds it idle; the fields are reset with the motion.
struct ScrollState {
  bool scroll_contact = false;
  bool momentum = false;
  std::uint16_t momentum_frames = 0;
  Point scroll_input{0, 0};
  std::uint8_t scroll_input_frames = 0;
  std::uint8_t scroll_hold_frames = 0;
  std::uint8_t scroll_emit_phase = 0;
  std::optional<TimePoint> last_scroll_at;
  Point scroll_velocity{0, 0};
  Point scroll_remainder{0, 0};
  Point scroll_accumulator{0, 0};
  Point scroll_direction{1, -1};  // survives resets
};

// The CoreGraphics side of the worker.
struct NativeInput {
  std::vector<Rect> display_rects;  // cached active display geometry
  std::shared_ptr<platform::cg::EventSource> event_source;  // none if it could not be created
  bool left_drag = false;  // the left button is down through CoreGraphics: moves are drags

  // The pointer position, read from a new event made from the event source.
  support::Result<Point> current_position() const;
};

// The fallback injector with the fraction of a point each axis still owes, so slow motion
// is not lost to rounding.
struct FallbackInjector {
  std::unique_ptr<platform::inputsim::Injector> injector;
  Point remainder{0, 0};
};

class TrackpadWorker {
 public:
  // Builds the worker around an already started pointer-mode helper (none: no helper).
  explicit TrackpadWorker(std::unique_ptr<virtual_hid::HelperLink> helper);
  // Starts the pointer-mode helper (none when it cannot be started; it is never restarted)
  // and builds the worker. Runs on the worker thread.
  static std::unique_ptr<TrackpadWorker> create();

  // Applies one queued event: the sequence filter, then the kind's handling.
  support::Status enqueue(const StreamTrackpadEvent& item);
  // The frame step: the share of pending motion, then the scroll step.
  support::Status flush_frame();
  // The fallback injector, created when absent (without opening the permission prompt).
  // Errors: "trackpad unavailable: {description}". A failure is not remembered.
  support::Result<FallbackInjector*> fallback_injector();

  const MotionState& motion() const { return motion_; }
  const ScrollState& scroll() const { return scroll_; }
  const NativeInput& native() const { return native_; }
  const SequenceWindows& sequence_windows() const { return windows_; }
  bool has_helper() const { return static_cast<bool>(helper_); }

 private:
  support::Status on_move(const MoveEvent& move);
  support::Status on_reset(std::string_view source);
  support::Status emit_motion_share(double dx, double dy);
  support::Status flush_scroll();
  void reset_motion();
  void reset_scroll();

  NativeInput native_;
  std::optional<FallbackInjector> fallback_;
  std::unique_ptr<virtual_hid::HelperLink> helper_;
  SequenceWindows windows_;
  MotionState motion_;
  ScrollState scroll_;
};

// The helper's "move" line: {"dx":dx,"dy":dy,"type":"move"} with each number in its shortest
// round-trip form.
std::string move_line(double dx, double dy);

// The integer mouse delta posted with a move: 0 for |v| < 2^-52, otherwise v rounded (halves
// away from zero) and clamped to 32 bits, or the sign of v when that rounds to 0.
std::int64_t event_delta(double v);

// Applies queued events without waiting: at most `limit`, stopping at the deadline (read from
// the process clock) or when nothing is queued. Answers how many were applied.
std::size_t drain_before_frame(EventQueue& queue, TimePoint deadline, std::size_t limit, TrackpadWorker& worker);

// The worker thread's loop: waits for events until the next frame is due, applies them, and
// runs a frame step every 4 ms, until every sender is gone; then one last frame step.
void run_worker_loop(EventQueue& queue, TrackpadWorker& worker);

}  // namespace trackpad
