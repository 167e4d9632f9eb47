// The simulated Mac's seat: event taps and run loops, hardware events, pointer association
// and visibility, and event data.
#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/cg.h"
#include "platform/cg_sim.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "support/log.h"

namespace platform::cg {
namespace {

constexpr auto kTapAnswerTime = std::chrono::seconds(1);

struct TapCore;
struct Delivery;

// One event waiting in a run loop for the tap its delivery has reached.
struct Item {
  std::shared_ptr<Delivery> delivery;
  std::uint64_t stage = 0;
};

// An event on its way through the taps: the taps it passes, in order, fixed when it enters.
struct Delivery {
  Event event;
  std::vector<std::shared_ptr<TapCore>> route;
  std::size_t next = 0;    // the tap it waits for
  std::uint64_t stage = 0;  // counts the steps, so a stale queue entry is recognised
  bool done = false;
  bool kept = false;
};

}  // namespace

class RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  std::thread::id owner;
  std::deque<Item> queue;
  std::size_t sources = 0;
};

namespace {

struct TapCore {
  TapLocation location = TapLocation::Hid;
  std::uint64_t mask = 0;
  TapCallback callback;
  bool enabled = true;
  bool released = false;
  std::shared_ptr<RunLoop> loop;  // the loop its source was added to
  unsigned in_callback = 0;       // callbacks running now
  std::thread::id callback_thread;  // the thread running them
};

// The taps and run loops of the process; destroyed at exit, once every thread that used them
// has been joined.
struct Seat {
  std::mutex mutex;
  std::condition_variable changed;  // queued events, finished deliveries, ended callbacks
  std::vector<std::shared_ptr<TapCore>> taps;  // in creation order
  std::map<std::thread::id, std::weak_ptr<RunLoop>> loops;

  std::shared_ptr<RunLoop> loop_of_locked(std::thread::id id) {
    auto it = loops.find(id);
    return it == loops.end() ? nullptr : it->second.lock();
  }

  // Hands the delivery to the next tap that can take it, or to the system when none is left.
  void advance_locked(const std::shared_ptr<Delivery>& d) {
    while (d->next < d->route.size()) {
      const auto& tap = d->route[d->next];
      if (tap->enabled && !tap->released && tap->loop) {
        tap->loop->queue.push_back(Item{d, d->stage});
        changed.notify_all();
        return;
      }
      ++d->next;
      ++d->stage;
    }
    detail::reach_system(d->event);
    d->kept = true;
    d->done = true;
    changed.notify_all();
  }

  // Runs the oldest queued event of `loop` through its tap; the lock is released while the
  // callback runs.
  void process_one_locked(std::unique_lock<std::mutex>& lock, RunLoop& loop) {
    Item item = std::move(loop.queue.front());
    loop.queue.pop_front();
    auto d = item.delivery;
    if (d->done || d->stage != item.stage) return;
    auto tap = d->route[d->next];
    if (!tap->enabled || tap->released || tap->loop.get() != &loop) {
      ++d->next;
      ++d->stage;
      advance_locked(d);
      return;
    }
    Event event = d->event;
    const auto type = event.type;
    ++tap->in_callback;
    tap->callback_thread = std::this_thread::get_id();
    lock.unlock();
    const TapDecision decision = tap->callback(type, event);
    lock.lock();
    --tap->in_callback;
    changed.notify_all();
    if (d->done || d->stage != item.stage) return;  // skipped meanwhile: it answered too late
    ++d->stage;
    if (decision == TapDecision::Drop) {
      d->done = true;
      return;
    }
    d->event = std::move(event);
    ++d->next;
    advance_locked(d);
  }

  // Starts a delivery through the taps of the levels given; none on the way: nothing starts.
  std::shared_ptr<Delivery> enter_locked(const Event& event, bool hid_level) {
    const auto type = static_cast<std::uint32_t>(event.type);
    const std::uint64_t bit = type < 64 ? std::uint64_t{1} << type : 0;
    std::vector<std::shared_ptr<TapCore>> route;
    for (bool hid : {true, false}) {
      if (hid && !hid_level) continue;
      for (const auto& tap : taps)
        if ((tap->location == TapLocation::Hid) == hid && (tap->mask & bit) != 0) route.push_back(tap);
    }
    if (route.empty()) return nullptr;
    auto d = std::make_shared<Delivery>();
    d->event = event;
    d->route = std::move(route);
    advance_locked(d);
    return d;
  }
};

Seat& seat() {
  static Seat s;
  return s;
}

const char* level_name(TapLocation location) { return location == TapLocation::Hid ? "hid" : "session"; }

}  // namespace

class EventTap {
 public:
  std::shared_ptr<TapCore> core;
};

class RunLoopSource {
 public:
  std::shared_ptr<TapCore> tap;
  std::shared_ptr<RunLoop> loop;  // the loop it is in
};

namespace {
// The events queued in `loop` for `tap` go on without it; entries left stale (their event went
// on, or ended, meanwhile) are dropped with them.
void reroute_locked(Seat& s, RunLoop& loop, const std::shared_ptr<TapCore>& tap) {
  std::deque<Item> kept;
  std::vector<std::shared_ptr<Delivery>> moved;
  for (auto& item : loop.queue) {
    auto& d = *item.delivery;
    if (d.done || d.stage != item.stage) continue;
    if (d.route[d.next] == tap)
      moved.push_back(item.delivery);
    else
      kept.push_back(std::move(item));
  }
  loop.queue = std::move(kept);
  for (auto& d : moved) {
    ++d->next;
    ++d->stage;
    s.advance_locked(d);
  }
}

// Takes a source out of its loop.
void remove_source_locked(Seat& s, RunLoopSource& source) {
  if (!source.loop) return;
  auto loop = std::move(source.loop);
  source.loop = nullptr;
  --loop->sources;
  if (source.tap->loop == loop) source.tap->loop = nullptr;
  reroute_locked(s, *loop, source.tap);
}
}  // namespace

void EventTapDeleter::operator()(EventTap* tap) const {
  if (!tap) return;
  auto& s = seat();
  {
    std::unique_lock lock(s.mutex);
    tap->core->released = true;
    std::erase(s.taps, tap->core);
    if (auto loop = std::move(tap->core->loop)) {
      tap->core->loop = nullptr;
      reroute_locked(s, *loop, tap->core);
    }
    // A callback running on another thread finishes before the tap is gone, so what the
    // callback uses may be released after this.
    const auto self = std::this_thread::get_id();
    s.changed.wait(lock, [&] { return tap->core->in_callback == 0 || tap->core->callback_thread == self; });
  }
  journal("cg.tap_release", {{"location", level_name(tap->core->location)}});
  delete tap;
}

void RunLoopSourceDeleter::operator()(RunLoopSource* source) const {
  if (!source) return;
  auto& s = seat();
  {
    std::lock_guard lock(s.mutex);
    remove_source_locked(s, *source);
  }
  delete source;
}

support::Result<EventTapRef> tap_create(TapLocation location, std::uint64_t mask, TapCallback callback) {
  if (auto f = sim_failure(location == TapLocation::Hid ? "cg.tap_create_hid" : "cg.tap_create_session"))
    return support::fail(*f);
  auto core = std::make_shared<TapCore>();
  core->location = location;
  core->mask = mask;
  core->callback = std::move(callback);
  {
    auto& s = seat();
    std::lock_guard lock(s.mutex);
    s.taps.push_back(core);
  }
  journal("cg.tap_create", {{"location", level_name(location)}, {"mask", mask}});
  EventTapRef tap(new EventTap);
  tap->core = std::move(core);
  return tap;
}

void tap_enable(EventTap& tap, bool enable) {
  {
    auto& s = seat();
    std::lock_guard lock(s.mutex);
    tap.core->enabled = enable;
  }
  journal("cg.tap_enable", {{"location", level_name(tap.core->location)}, {"enabled", enable}});
}

bool tap_is_enabled(const EventTap& tap) {
  auto& s = seat();
  std::lock_guard lock(s.mutex);
  return tap.core->enabled;
}

support::Result<RunLoopSourceRef> run_loop_source_create(EventTap& tap) {
  if (auto f = sim_failure("cg.run_loop_source")) return support::fail(*f);
  RunLoopSourceRef source(new RunLoopSource);
  source->tap = tap.core;
  return source;
}

RunLoopRef run_loop_current() {
  auto& s = seat();
  std::lock_guard lock(s.mutex);
  const auto id = std::this_thread::get_id();
  if (auto loop = s.loop_of_locked(id)) return loop;
  std::erase_if(s.loops, [](const auto& entry) { return entry.second.expired(); });
  auto loop = std::make_shared<RunLoop>();
  loop->owner = id;
  s.loops[id] = loop;
  return loop;
}

void run_loop_add_source(RunLoop& loop, RunLoopSource& source) {
  auto& s = seat();
  std::lock_guard lock(s.mutex);
  auto shared = loop.shared_from_this();
  if (source.loop == shared) return;
  remove_source_locked(s, source);
  source.loop = shared;
  ++shared->sources;
  if (!source.tap->released) source.tap->loop = shared;
}

void run_loop_remove_source(RunLoop& loop, RunLoopSource& source) {
  auto& s = seat();
  std::lock_guard lock(s.mutex);
  if (source.loop.get() == &loop) remove_source_locked(s, source);
}

RunLoopResult run_loop_run(double seconds) {
  auto& s = seat();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds > 0 ? std::min(seconds, 1e6) : 0.0));
  std::unique_lock lock(s.mutex);
  auto loop = s.loop_of_locked(std::this_thread::get_id());
  if (!loop || loop->sources == 0) return RunLoopResult::Finished;
  for (;;) {
    if (!loop->queue.empty()) {
      s.process_one_locked(lock, *loop);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return RunLoopResult::TimedOut;
    s.changed.wait_until(lock, deadline);
  }
}

bool inject(const Event& event) {
  auto& s = seat();
  std::unique_lock lock(s.mutex);
  auto d = s.enter_locked(event, true);
  if (!d) {
    detail::reach_system(event);
    return true;
  }
  auto own = s.loop_of_locked(std::this_thread::get_id());
  std::uint64_t stage = d->stage;
  auto stage_deadline = std::chrono::steady_clock::now() + kTapAnswerTime;
  while (!d->done) {
    if (own && !own->queue.empty()) {
      s.process_one_locked(lock, *own);
      continue;
    }
    if (d->stage != stage) {
      stage = d->stage;
      stage_deadline = std::chrono::steady_clock::now() + kTapAnswerTime;
    }
    if (s.changed.wait_until(lock, stage_deadline) == std::cv_status::timeout && !d->done && d->stage == stage) {
      support::log_line("[orbalune-sim] ", "an event tap did not take a hardware event in time; it is passed on");
      ++d->next;
      ++d->stage;
      s.advance_locked(d);
    }
  }
  return d->kept;
}

namespace detail {
bool route_to_taps(TapLocation tap, const Event& event) {
  auto& s = seat();
  std::lock_guard lock(s.mutex);
  return s.enter_locked(event, tap == TapLocation::Hid) != nullptr;
}
}  // namespace detail

// ---- The pointer ----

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

namespace {
std::int64_t hide_count() {
  auto v = sim_get("cursorHidden");
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}
}  // namespace

std::int32_t display_hide_cursor(DisplayId display) {
  if (sim_failure("cg.hide_cursor")) return kErrorFailure;
  sim_set("cursorHidden", std::max<std::int64_t>(0, hide_count()) + 1);
  journal("cg.hide_cursor", {{"display", display}});
  return 0;
}

std::int32_t display_show_cursor(DisplayId display) {
  if (sim_failure("cg.show_cursor")) return kErrorFailure;
  sim_set("cursorHidden", std::max<std::int64_t>(0, hide_count() - 1));
  journal("cg.show_cursor", {{"display", display}});
  return 0;
}

bool cursor_hidden() { return hide_count() > 0; }

// ---- Event data ----
//
// The simulated Mac's own format, little-endian: "OEVT", version 1 (one byte), the length of
// the rest (u32), then type u32, x f64, y f64, button u32, flags u64, timestamp u64, keycode
// u16, has-unicode u8, unicode length u8 (at most 20) and its UTF-16 units, subtype i64, data1
// i64, data2 i64, scroll units u8 (0 pixel, 1 line), wheel count u8 (0 to 3), three wheels
// i32, the integer fields (count u16, then number u32 and value i64 each) and the double fields
// (count u16, then number u32 and value f64 each). A field number appears at most once.

namespace {
constexpr char kMagic[4] = {'O', 'E', 'V', 'T'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeader = 9;

class Writer {
 public:
  template <class T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
  }
  std::vector<std::uint8_t> out;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  template <class T>
  bool get(T& v) {
    if (data_.size() - at_ < sizeof(T)) return false;
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, data_.data() + at_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(&v, bytes, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool at_end() const { return at_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - at_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};
}  // namespace

support::Result<std::vector<std::uint8_t>> event_create_data(const Event& event) {
  if (auto f = sim_failure("cg.event_create_data")) return support::fail(*f);
  Writer w;
  w.out.reserve(128 + 12 * (event.fields.size() + event.double_fields.size()));
  w.put(static_cast<std::uint32_t>(event.type));
  w.put(event.location.x);
  w.put(event.location.y);
  w.put(static_cast<std::uint32_t>(event.button));
  w.put(event.flags);
  w.put(event.timestamp);
  w.put(event.keycode);
  const std::size_t units = event.has_unicode ? std::min(event.unicode.size(), kMaxUnicodeUnits) : 0;
  w.put(static_cast<std::uint8_t>(event.has_unicode ? 1 : 0));
  w.put(static_cast<std::uint8_t>(units));
  for (std::size_t i = 0; i < units; ++i) w.put(static_cast<std::uint16_t>(event.unicode[i]));
  w.put(event.subtype);
  w.put(event.data1);
  w.put(event.data2);
  w.put(static_cast<std::uint8_t>(event.units == ScrollUnit::Line ? 1 : 0));
  w.put(static_cast<std::uint8_t>(std::min<std::uint32_t>(event.wheel_count, 3)));
  for (auto wheel : event.wheels) w.put(wheel);
  if (event.fields.size() > UINT16_MAX || event.double_fields.size() > UINT16_MAX)
    return support::fail("the event has too many fields to be written");
  w.put(static_cast<std::uint16_t>(event.fields.size()));
  for (const auto& [f, v] : event.fields) {
    w.put(static_cast<std::uint32_t>(f));
    w.put(v);
  }
  w.put(static_cast<std::uint16_t>(event.double_fields.size()));
  for (const auto& [f, v] : event.double_fields) {
    w.put(f);
    w.put(v);
  }
  Writer out;
  out.out.reserve(kHeader + w.out.size());
  out.out.assign(kMagic, kMagic + 4);
  out.out.push_back(kVersion);
  out.put(static_cast<std::uint32_t>(w.out.size()));
  out.out.insert(out.out.end(), w.out.begin(), w.out.end());
  return std::move(out.out);
}

support::Result<Event> event_create_from_data(std::span<const std::uint8_t> data) {
  if (auto f = sim_failure("cg.event_create_from_data")) return support::fail(*f);
  const auto refuse = [] { return support::fail("the data is not an event of this system"); };
  if (data.size() < kHeader || std::memcmp(data.data(), kMagic, 4) != 0 || data[4] != kVersion) return refuse();
  Reader header(data.subspan(5, 4));
  std::uint32_t length = 0;
  header.get(length);
  if (length != data.size() - kHeader) return support::fail("the event data has the wrong length");
  Reader r(data.subspan(kHeader));
  Event e;
  std::uint32_t type = 0, button = 0;
  std::uint8_t has_unicode = 0, units = 0, scroll_units = 0, wheel_count = 0;
  if (!r.get(type) || !r.get(e.location.x) || !r.get(e.location.y) || !r.get(button) || !r.get(e.flags) ||
      !r.get(e.timestamp) || !r.get(e.keycode) || !r.get(has_unicode) || !r.get(units))
    return refuse();
  if (button > 31 || has_unicode > 1 || units > kMaxUnicodeUnits || (units > 0 && !has_unicode)) return refuse();
  e.type = static_cast<EventType>(type);
  e.button = static_cast<MouseButton>(button);
  e.has_unicode = has_unicode == 1;
  for (std::uint8_t i = 0; i < units; ++i) {
    std::uint16_t unit = 0;
    if (!r.get(unit)) return refuse();
    e.unicode.push_back(static_cast<char16_t>(unit));
  }
  if (!r.get(e.subtype) || !r.get(e.data1) || !r.get(e.data2) || !r.get(scroll_units) || !r.get(wheel_count))
    return refuse();
  if (scroll_units > 1 || wheel_count > 3) return refuse();
  e.units = scroll_units == 1 ? ScrollUnit::Line : ScrollUnit::Pixel;
  e.wheel_count = wheel_count;
  for (auto& wheel : e.wheels)
    if (!r.get(wheel)) return refuse();
  // Each field takes 12 bytes, so a count larger than what is left is refused before anything
  // is reserved for it. A field number may appear once: numbers below 65536 are marked in a
  // bitmap as they come, larger ones are compared once all are read.
  std::vector<std::uint64_t> seen;
  std::vector<std::uint32_t> large;
  const auto first_time = [&](std::uint32_t number) {
    if (number >= 65536) {
      large.push_back(number);
      return true;
    }
    if (seen.empty()) seen.assign(65536 / 64, 0);
    std::uint64_t& word = seen[number / 64];
    const std::uint64_t bit = std::uint64_t{1} << (number % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  };
  std::uint16_t count = 0;
  if (!r.get(count) || count > r.remaining() / 12) return refuse();
  e.fields.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint32_t number = 0;
    std::int64_t value = 0;
    if (!r.get(number) || !r.get(value)) return refuse();
    if (number == static_cast<std::uint32_t>(EventField::KeyboardEventKeycode) && detail::has_keycode(e.type))
      return refuse();
    if (!first_time(number)) return refuse();
    e.fields.emplace_back(static_cast<EventField>(number), value);
  }
  if (!r.get(count) || count > r.remaining() / 12) return refuse();
  e.double_fields.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint32_t number = 0;
    double value = 0;
    if (!r.get(number) || !r.get(value)) return refuse();
    if (!first_time(number)) return refuse();
    e.double_fields.emplace_back(number, value);
  }
  if (!r.at_end()) return refuse();
  std::sort(large.begin(), large.end());
  if (std::adjacent_find(large.begin(), large.end()) != large.end()) return refuse();
  return e;
}

CopyHidEventFunction copy_hid_event_function() { return nullptr; }

}  // namespace platform::cg
