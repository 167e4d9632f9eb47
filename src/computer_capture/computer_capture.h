// Local input capture: while it runs, every key, button, motion, scroll, media-key and native
// gesture event of this Mac passes two event taps on the thread "orbalune-computer-input". While
// the pointer is on this Mac the events pass and the capture watches for a plain move leaving the
// desktop toward a linked computer; once the pointer is on a linked computer the local cursor is
// hidden and parked, and the events are swallowed here and sent there as computer.* messages.
//
// ComputerCapture is one object shared by the shell's commands, its set-up tasks and the capture
// thread. The tap callbacks never wait: they take one short lock (`cursor` or `gesture`, never
// both) and hand messages to the connections' non-blocking send.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "computer_control/computer_connections.h"
#include "computer_control/display_topology.h"
#include "computer_control/handoff.h"
#include "computer_control/layout.h"
#include "computer_control/layout_store.h"
#include "platform/cg.h"
#include "support/result.h"

namespace computer_capture {

using computer_control::LayoutEdge;
using computer_control::LayoutHandoff;
using computer_control::PointerFraction;

// ---- Constants ------------------------------------------------------------------------------

// At most one motion "computer.pointer" per this interval.
inline constexpr std::chrono::milliseconds kPointerInterval{4};
inline constexpr double kEntryMin = 0.003;
inline constexpr double kEntryMax = 0.997;
inline constexpr double kMaxEntryInset = 0.5;
// Points: the local cursor is parked this far inside the edge it left by, comes back this far
// inside the edge it returns by, and may leave again once it is this far inside a monitor.
inline constexpr double kParkOffset = 2;
inline constexpr double kReturnInset = 2;
inline constexpr double kSuspendInset = 24;

inline constexpr std::uint16_t kScreenshotKey = 21;  // "4", with Command+Shift
inline constexpr std::uint16_t kEscapeKey = 53;

inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// The event types of the first tap (1-7, 10-12, 22) and of the second (14, 29, 30).
inline constexpr std::uint64_t kPointerTapMask = 0x401CFE;
inline constexpr std::uint64_t kSystemTapMask = 0x60004000;

// How long the capture thread runs its loop between looks at `enabled` (and at a motion still
// to send while the pointer is remote).
inline constexpr std::chrono::milliseconds kRunLoopSlice{80};
// How long start waits for the capture thread's first word.
inline constexpr std::chrono::seconds kStartWait{2};

// The texts the capture answers with.
inline constexpr std::string_view kNoInputAccess =
    "Allow keyboard and pointer access before enabling cursor sharing. Use the signed Orbalune app in "
    "Applications, or allow this build in Accessibility settings.";
inline constexpr std::string_view kNoAccessibility =
    "Grant Orbalune Accessibility access to share the keyboard and pointer";
inline constexpr std::string_view kInputMonitorDenied =
    "macOS denied the input monitor. Grant Orbalune Input Monitoring and Accessibility access, then try again";
inline constexpr std::string_view kGestureMonitorDenied =
    "macOS denied the system gesture monitor. Allow Orbalune in Input Monitoring and Accessibility settings, then "
    "try again";
inline constexpr std::string_view kInputMonitorDidNotStart = "Input monitor did not start";

// ---- Pure functions -------------------------------------------------------------------------

// The key's name by macOS virtual key code (0 to 126); none for the gaps and above 126.
std::optional<std::string_view> mac_key_name(std::uint32_t code);

// Where the pointer enters a target after leaving a source by `edge` at `along` (0 to 1 along the
// entered edge) with `remaining` motion (fractions of the source along the crossing axis); sizes
// in points. The leftover motion carries in: at least one point of the target, at most half of it.
PointerFraction enter_point(LayoutEdge edge, double along, double remaining, double source_width,
                            double source_height, double target_width, double target_height);

// A remote pointer's next position (fractions) and a possible crossing by the layout's
// rectangles. With a button held there is no crossing and the position is clamped to 0..1; else
// to 0.003..0.997.
struct RemoteMotion {
  PointerFraction position;
  std::optional<LayoutHandoff> crossing;
};
RemoteMotion mac_remote_motion(const computer_control::ComputerLayout& layout, std::string_view current, bool held,
                               double x, double y, double dx, double dy);

// {"type":"computer.button","button","down","clickCount" 1..3} for event types 1 to 4.
std::optional<nlohmann::json> mac_mouse_button_message(std::uint32_t type, const platform::cg::Event& event);

// ---- Events ---------------------------------------------------------------------------------

// What the state machine reads of one event.
struct EventFacts {
  std::uint32_t type = 0;
  std::int64_t source_user_data = 0;  // field 42
  std::uint16_t keycode = 0;          // field 9
  double dx = 0;                      // field 4
  double dy = 0;                      // field 5
  std::int64_t click_state = 0;       // field 1
  double scroll_axis1 = 0;            // double field 96 (vertical)
  double scroll_axis2 = 0;            // double field 97 (horizontal)
  std::uint64_t flags = 0;
  platform::cg::Point location;
};
EventFacts event_facts(const platform::cg::Event& event);

// A tap's answer for one event.
enum class TapAnswer { keep, drop };

// ---- The capture ----------------------------------------------------------------------------

// The pointer while it is on a linked computer.
struct ActiveCursor {
  std::string computer_id;
  std::chrono::steady_clock::time_point last_pointer_sent;
  std::unordered_map<std::uint16_t, std::uint64_t> held_keys;
  double x = 0;
  double y = 0;
  double park_x = 0;
  double park_y = 0;
  bool left_held = false;
  bool right_held = false;
  // The stored position has moved since the last motion message.
  bool unsent_motion = false;

  ActiveCursor(std::string id, PointerFraction position, platform::cg::Point park);
};

// {"enabled","activeComputerId","inputReady","starting","backend","error"} in this order.
struct CaptureStatus {
  bool enabled = false;
  std::optional<std::string> active_computer_id;
  bool input_ready = false;
};
nlohmann::ordered_json to_json(const CaptureStatus& status);

struct CaptureOptions {
  computer_control::ComputerLayoutStore layouts = computer_control::ComputerLayoutStore::load_from(std::nullopt);
  std::shared_ptr<computer_control::ComputerConnections> connections;
  // The input topology shared with the receiving side; a fresh one when null.
  std::shared_ptr<computer_control::InputTopologyCache> topology;
  // Whether this Mac may post input (the receiving side's answer); default false.
  std::function<bool()> input_ready;
  // Sends one empty keyboard report to the keyboard helper; true when it arrived. Default false.
  std::function<bool()> keyboard_probe;
  // The Accessibility trust, asked without a prompt; default the system's.
  std::function<bool()> trusted;
  // The media command of a system-defined event and whether it is a press; none for other
  // events. Default: none for every event (media keys act locally).
  std::function<std::optional<std::pair<std::string, bool>>(const platform::cg::Event&)> media_command;
  // This computer's id in "computer.control.release"; empty: server::desktop_id(), read once.
  std::string own_id;
  std::chrono::milliseconds start_wait = kStartWait;
};

class ComputerCapture {
 public:
  // Stopped: no thread, no cursor, every flag false. Starts nothing.
  explicit ComputerCapture(CaptureOptions options);
  ComputerCapture(const ComputerCapture&) = delete;
  ComputerCapture& operator=(const ComputerCapture&) = delete;
  // Stops the capture and joins its thread.
  ~ComputerCapture();

  // Blocking (up to 2 s): run it off the UI thread and off the runtime. The status, or why the
  // capture could not start. A second start while it runs starts nothing; a start while the
  // thread of a stop is still ending waits for it first.
  support::Result<CaptureStatus> start();
  support::Result<CaptureStatus> start_automatically() { return start(); }
  // Clears `enabled` and the screenshot chord and brings the pointer home; does not wait for
  // the thread, which ends within one run-loop slice.
  void stop();
  CaptureStatus status() const;

  // Bring the pointer home: from any computer, from `id` only, or from `id` when it is no
  // longer connected.
  void restore_local();
  void restore_local_matching(std::optional<std::string_view> id);
  void restore_local_if_disconnected(std::string_view id);

  // The first tap's callback: the pointer state machine.
  TapAnswer handle_macos_event(std::uint32_t type, const platform::cg::Event& event);
  // The second tap's callback: media keys and native gestures.
  TapAnswer handle_system_event(std::uint32_t type, const platform::cg::Event& event);
  // Sends the remote pointer's stored position when it moved since the last motion message
  // and the interval has passed; the capture thread calls it at the end of each slice.
  void flush_motion();
  // How long the capture thread's next slice may last.
  std::chrono::nanoseconds next_slice() const;

  // Whether a capture thread exists (running or still ending).
  bool thread_alive() const;

 private:
  enum class Outcome { keep, drop, restore_and_keep };

  void thread_body(std::function<void(std::optional<std::string>)> report);
  Outcome remote_event(std::optional<ActiveCursor>& cursor, const EventFacts& e, const platform::cg::Event& event,
                       const computer_control::DesktopBounds& desktop);
  Outcome local_event(std::optional<ActiveCursor>& cursor, const EventFacts& e,
                      const computer_control::DesktopBounds& desktop);
  bool ensure_remote_drag_button(ActiveCursor& cursor, std::uint32_t type);
  void release_remote(const ActiveCursor& cursor);
  bool send_pointer(ActiveCursor& cursor);
  std::pair<double, double> size_of(std::string_view id, const computer_control::DesktopBounds& desktop,
                                    std::optional<computer_control::DisplayTopology>* topology) const;
  const std::string& own_id();

  CaptureOptions options_;
  std::shared_ptr<computer_control::ComputerConnections> connections_;
  std::shared_ptr<computer_control::InputTopologyCache> topology_;

  std::atomic<bool> enabled_{false};
  std::atomic<bool> edge_suspended_{false};
  std::atomic<std::uint8_t> held_buttons_{0};
  std::atomic<bool> screenshot_armed_{false};
  // Mirrors the cursor's presence and its unsent motion, read by the thread between slices.
  std::atomic<bool> remote_{false};
  std::atomic<bool> unsent_motion_{false};

  mutable std::mutex cursor_mutex_;
  std::optional<ActiveCursor> cursor_;

  // The sequence of native gestures being forwarded (its own lock; never taken under cursor).
  struct GestureCell;
  std::unique_ptr<GestureCell> gesture_;

  // Starts are serialised; the thread of the last start, joined by the next start or the end.
  std::mutex start_mutex_;
  mutable std::mutex thread_mutex_;
  std::thread thread_;
  std::atomic<bool> thread_running_{false};

  std::once_flag own_id_once_;
  std::string own_id_;
};

}  // namespace computer_capture
