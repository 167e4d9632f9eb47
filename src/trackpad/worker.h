// The trackpad worker: one thread that owns all trackpad state and produces all trackpad
// output. It applies queued events as they arrive (moves, contacts, scroll samples, clicks,
// held buttons, system gestures, resets) and every 4 ms runs a frame step that emits that
// frame's share of the accumulated pointer motion and then the scroll step.
//
// Every output tries three injectors in order and stops at the first that works: the
// virtual HID helper in pointer mode, CoreGraphics events posted at the HID event tap, and
// the input-simulation library (created on first need).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// Clicks at most this far apart (inclusive) count into double and triple clicks.
inline constexpr std::chrono::nanoseconds kClickInterval{500'000'000};
inline constexpr double kClickDistance = 6.0;  // points, inclusive

// Pointer motion not yet emitted, and what the acceleration remembers between moves.
struct MotionState {
  bool motion_active = false;          // the frame step emits motion only while set
  Point pending_motion{0, 0};          // accelerated motion not yet emitted, in points
  std::uint8_t motion_frames_left = 0; // frames over which pending_motion is still spread
  double move_interval = kDefaultMoveInterval;  // estimated seconds between move samples
  std::optional<TimePoint> last_move_at;
  double optical_gain = kOpticalGainAtRest;
};

// Two-finger scrolling and momentum. Idle: neither flag; contact: fingers down; momentum:
// gliding on after a fast release.
struct ScrollState {
  bool scroll_contact = false;          // a two-finger scroll contact is in progress
  bool momentum = false;                // momentum runs after a release
  std::uint16_t momentum_frames = 0;    // decay frames since the launch (stops at 65535)
  Point scroll_input{0, 0};             // scroll motion received since the last scroll step
  std::uint8_t scroll_input_frames = 0; // frames' worth of samples in scroll_input (stops at 255)
  std::uint8_t scroll_hold_frames = 0;  // frames the velocity holds while the fingers rest
  std::uint8_t scroll_emit_phase = 0;   // output happens when this reaches 2
  std::optional<TimePoint> last_scroll_at;
  Point scroll_velocity{0, 0};     // pixels per 4 ms frame, each axis within [-160, 160]
  Point scroll_remainder{0, 0};    // fraction of a pixel carried to the next output
  Point scroll_accumulator{0, 0};  // velocity summed since the last output
  Point scroll_direction{1, -1};   // multipliers of the phone's motion; survives resets
};

// The CoreGraphics side of the worker.
struct NativeInput {
  std::vector<Rect> display_rects;  // cached active display geometry
  std::shared_ptr<platform::cg::EventSource> event_source;  // none if it could not be created
  bool left_drag = false;  // the left button is down through CoreGraphics: moves are drags

  // The last click posted through CoreGraphics, for counting double and triple clicks.
  std::optional<TimePoint> last_click_at;
  Point last_click_position{0, 0};
  std::int64_t last_click_count = 0;
  PointerButton last_click_button = PointerButton::Left;

  // The pointer position, read from a new event made from the event source.
  support::Result<Point> current_position() const;
};

// The fallback injector with the fraction of a point each axis still owes, so slow motion
// is not lost to rounding.
struct FallbackInjector {
  std::unique_ptr<platform::inputsim::Injector> injector;
  Point remainder{0, 0};
};

// Hands "system_space_left" / "system_space_right" to the system-gesture worker.
using SystemKeyHandoff = std::function<support::Status(std::string_view key)>;

// What a worker is built with besides its helper; empty members take the process's own.
struct WorkerHooks {
  SystemKeyHandoff system_key;               // default: refuses ("trackpad system-key worker unavailable")
  std::optional<Point> scroll_direction;     // default: the system's setting, read when the worker is built
};

class TrackpadWorker {
 public:
  // Builds the worker around an already started pointer-mode helper (none: no helper).
  explicit TrackpadWorker(std::unique_ptr<virtual_hid::HelperLink> helper, WorkerHooks hooks = {});
  // Starts the pointer-mode helper (none when it cannot be started; it is never restarted)
  // and builds the worker. Runs on the worker thread.
  static std::unique_ptr<TrackpadWorker> create(WorkerHooks hooks = {});

  // Applies one queued event: the sequence filter, then the kind's handling.
  support::Status enqueue(const StreamTrackpadEvent& item);
  // The frame step: the share of pending motion, then the scroll step.
  support::Status flush_frame();
  // The fallback injector, created when absent (without opening the permission prompt).
  // Errors: "trackpad unavailable: {description}". A failure is not remembered.
  support::Result<FallbackInjector*> fallback_injector();
  // The scroll step: the velocity from new samples, the hold, the fade or the momentum decay,
  // and every second frame the whole pixels owed.
  support::Status flush_scroll();
  // Presses or releases a button through the first injector that takes it.
  support::Status emit_button_state(PointerButton button, bool press);

  // True while a frame step could still change something or emit: motion left to spread,
  // scroll input, velocity or momentum, a held button, or a click that a next one could count
  // with. Otherwise the loop sleeps until the next event.
  bool wants_frames(TimePoint now) const;

  const MotionState& motion() const { return motion_; }
  const ScrollState& scroll() const { return scroll_; }
  const NativeInput& native() const { return native_; }
  const SequenceWindows& sequence_windows() const { return windows_; }
  bool has_helper() const { return static_cast<bool>(helper_); }
  std::optional<PointerButton> held_button() const { return held_button_; }
  const std::optional<std::string>& held_owner() const { return held_owner_; }

 private:
  support::Status on_move(const MoveEvent& move);
  support::Status on_contact(const ContactEvent& contact, std::string_view source);
  support::Status on_scroll(const ScrollEvent& scroll);
  support::Status on_click(const ClickEvent& click);
  support::Status on_button(const ButtonEvent& button, std::string_view source);
  support::Status on_system_gesture(const SystemGestureEvent& gesture, std::string_view source);
  support::Status on_reset(std::string_view source);
  support::Status emit_motion_share(double dx, double dy);
  support::Status emit_scroll(std::int32_t sx, std::int32_t sy);
  // Ends a scroll contact; a fast enough release launches momentum.
  support::Status end_scroll_contact_with_velocity(double vx, double vy);
  // Releases the held button when `source` owns it.
  support::Status release_owned_button(std::string_view source);
  // The click through CoreGraphics with its click count; false when an event could not be made.
  bool post_counted_click(PointerButton button);
  void reset_motion();
  void reset_scroll();

  NativeInput native_;
  std::optional<FallbackInjector> fallback_;
  std::unique_ptr<virtual_hid::HelperLink> helper_;
  SystemKeyHandoff system_key_;
  SequenceWindows windows_;
  std::optional<PointerButton> held_button_;  // set exactly when held_owner_ is
  std::optional<std::string> held_owner_;
  MotionState motion_;
  ScrollState scroll_;
};

// The helper's "move" line: {"dx":dx,"dy":dy,"type":"move"} with each number in its shortest
// round-trip form.
std::string move_line(double dx, double dy);
// The helper's "scroll" line, with integers: {"dx":0,"dy":-37,"type":"scroll"}.
std::string scroll_line(std::int32_t dx, std::int32_t dy);

// The scroll shaping curve: 0 below 0.01, larger motions boosted progressively.
double scroll_shape(double e);

// The shortened form of a source in log lines: never the whole token.
std::string short_source(std::string_view source);

// The integer mouse delta posted with a move: 0 for |v| < 2^-52, otherwise v rounded (halves
// away from zero) and clamped to 32 bits, or the sign of v when that rounds to 0.
std::int64_t event_delta(double v);

// Applies queued events without waiting: at most `limit`, stopping at the deadline (read from
// the process clock) or when nothing is queued. Answers how many were applied.
std::size_t drain_before_frame(EventQueue& queue, TimePoint deadline, std::size_t limit, TrackpadWorker& worker);

// The worker thread's loop: waits for events until the next frame is due, applies them, and
// runs a frame step every 4 ms while the worker wants frames (otherwise it waits for the next
// event without a limit), until every sender is gone; then one last frame step.
void run_worker_loop(EventQueue& queue, TrackpadWorker& worker);

}  // namespace trackpad
