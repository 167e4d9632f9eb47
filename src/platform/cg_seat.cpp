// The simulated Mac's seat: event taps and run loops, pointer association and visibility,
// and event data.
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/cg.h"
#include "platform/cg_sim.h"
#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::cg {

class EventTap {
 public:
  TapLocation location = TapLocation::Hid;
  std::uint64_t mask = 0;
  TapCallback callback;
  bool enabled = true;
};

class RunLoopSource {
 public:
  EventTap* tap = nullptr;
};

class RunLoop {};

namespace {
const char* level_name(TapLocation location) { return location == TapLocation::Hid ? "hid" : "session"; }
}  // namespace

void EventTapDeleter::operator()(EventTap* tap) const {
  if (!tap) return;
  journal("cg.tap_release", {{"location", level_name(tap->location)}});
  delete tap;
}

void RunLoopSourceDeleter::operator()(RunLoopSource* source) const { delete source; }

support::Result<EventTapRef> tap_create(TapLocation location, std::uint64_t mask, TapCallback callback) {
  if (auto f = sim_failure(location == TapLocation::Hid ? "cg.tap_create_hid" : "cg.tap_create_session"))
    return support::fail(*f);
  EventTapRef tap(new EventTap);
  tap->location = location;
  tap->mask = mask;
  tap->callback = std::move(callback);
  journal("cg.tap_create", {{"location", level_name(location)}, {"mask", mask}});
  return tap;
}

void tap_enable(EventTap& tap, bool enable) {
  tap.enabled = enable;
  journal("cg.tap_enable", {{"location", level_name(tap.location)}, {"enabled", enable}});
}

bool tap_is_enabled(const EventTap& tap) { return tap.enabled; }

support::Result<RunLoopSourceRef> run_loop_source_create(EventTap& tap) {
  if (auto f = sim_failure("cg.run_loop_source")) return support::fail(*f);
  RunLoopSourceRef source(new RunLoopSource);
  source->tap = &tap;
  return source;
}

RunLoopRef run_loop_current() { return std::make_shared<RunLoop>(); }
void run_loop_add_source(RunLoop&, RunLoopSource&) {}
void run_loop_remove_source(RunLoop&, RunLoopSource&) {}

RunLoopResult run_loop_run(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return RunLoopResult::TimedOut;
}

bool inject(const Event& event) {
  detail::reach_system(event);
  return true;
}

namespace detail {
bool route_to_taps(TapLocation, const Event&) { return false; }
}  // namespace detail

std::int32_t warp_mouse_cursor_position(Point location) {
  if (sim_failure("cg.warp")) return kErrorFailure;
  sim_set("cursor", {{"x", location.x}, {"y", location.y}});
  journal("cg.warp", {{"x", location.x}, {"y", location.y}});
  return 0;
}

std::int32_t associate_mouse_and_cursor(bool connected) {
  if (sim_failure("cg.associate")) return kErrorFailure;
  sim_set("cursorAssociated", connected);
  journal("cg.associate", {{"connected", connected}});
  return 0;
}

bool mouse_and_cursor_associated() {
  auto v = sim_get("cursorAssociated");
  return !v.is_boolean() || v.get<bool>();
}

std::int32_t display_hide_cursor(DisplayId display) {
  if (sim_failure("cg.hide_cursor")) return kErrorFailure;
  journal("cg.hide_cursor", {{"display", display}});
  return 0;
}

std::int32_t display_show_cursor(DisplayId display) {
  if (sim_failure("cg.show_cursor")) return kErrorFailure;
  journal("cg.show_cursor", {{"display", display}});
  return 0;
}

bool cursor_hidden() { return false; }

support::Result<std::vector<std::uint8_t>> event_create_data(const Event& event) {
  if (auto f = sim_failure("cg.event_create_data")) return support::fail(*f);
  return support::fail("not yet");
}

support::Result<Event> event_create_from_data(std::span<const std::uint8_t> data) {
  if (auto f = sim_failure("cg.event_create_from_data")) return support::fail(*f);
  return support::fail("not yet");
}

CopyHidEventFunction copy_hid_event_function() { return nullptr; }

}  // namespace platform::cg
