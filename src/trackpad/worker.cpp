#include "trackpad/worker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/clock.h"
#include "support/log.h"
#include "trackpad/natural_scrolling.h"
#include "trackpad/numbers.h"

namespace trackpad {
namespace {

namespace cg = platform::cg;
using support::fail;
using support::ok;
using support::Status;

constexpr const char* kTag = "[brisquell] ";

void log_failure(const Status& s) {
  if (!s) support::log_line(kTag, "trackpad worker failed: " + support::escape(s.error()));
}

// Whole points of `owed` to move now; `owed` keeps the fraction (excess beyond 32 bits is
// dropped, not carried).
std::int32_t take_whole(double& owed) {
  if (!std::isfinite(owed)) {
    owed = 0;
    return 0;
  }
  double whole = std::round(owed);
  owed -= whole;
  return to_i32(whole);
}

}  // namespace

std::string move_line(double dx, double dy) {
  char buf[128];
  char* p = buf;
  char* end = buf + sizeof buf;
  auto put = [&](std::string_view s) {
    std::copy(s.begin(), s.end(), p);
    p += s.size();
  };
  put(R"({"dx":)");
  p = std::to_chars(p, end, dx).ptr;
  put(R"(,"dy":)");
  p = std::to_chars(p, end, dy).ptr;
  put(R"(,"type":"move"})");
  return std::string(buf, p);
}

std::int64_t event_delta(double v) {
  if (std::abs(v) < std::numeric_limits<double>::epsilon()) return 0;
  std::int32_t r = to_i32(v);
  if (r == 0) return v < 0 ? -1 : 1;
  return r;
}

support::Result<Point> NativeInput::current_position() const {
  if (!event_source) return fail("no event source");
  auto e = cg::create_event(event_source.get());
  if (!e) return fail(e.error());
  return e->location;
}

TrackpadWorker::TrackpadWorker(std::unique_ptr<virtual_hid::HelperLink> helper, WorkerHooks hooks)
    : helper_(std::move(helper)), system_key_(std::move(hooks.system_key)) {
  if (auto source = cg::create_event_source(cg::SourceState::CombinedSession)) native_.event_source = std::move(*source);
  native_.display_rects = active_display_bounds();
  if (!system_key_)
    system_key_ = [](std::string_view) { return support::fail("trackpad system-key worker unavailable"); };
  scroll_.scroll_direction = hooks.scroll_direction ? *hooks.scroll_direction : system_scroll_direction();
}

std::unique_ptr<TrackpadWorker> TrackpadWorker::create(WorkerHooks hooks) {
  return std::make_unique<TrackpadWorker>(virtual_hid::VirtualHidProcess::start(std::nullopt), std::move(hooks));
}

void TrackpadWorker::reset_motion() { motion_ = MotionState{}; }

void TrackpadWorker::reset_scroll() {
  Point direction = scroll_.scroll_direction;
  scroll_ = ScrollState{};
  scroll_.scroll_direction = direction;
}

support::Result<FallbackInjector*> TrackpadWorker::fallback_injector() {
  if (!fallback_) {
    platform::inputsim::Settings settings;
    settings.open_prompt_to_get_permissions = false;
    auto created = platform::inputsim::Injector::create(settings);
    if (!created) return fail("trackpad unavailable: " + created.error());
    fallback_.emplace(FallbackInjector{std::move(*created), Point{0, 0}});
  }
  return &*fallback_;
}

Status TrackpadWorker::enqueue(const StreamTrackpadEvent& item) {
  if (!windows_.admit(item.source, item.event)) return ok();
  const auto& body = item.event.body;
  switch (item.event.kind()) {
    case EventKind::Contact:
      return on_contact(std::get<ContactEvent>(body), item.source);
    case EventKind::Move:
      return on_move(std::get<MoveEvent>(body));
    case EventKind::Scroll:
      return on_scroll(std::get<ScrollEvent>(body));
    case EventKind::Click:
      return on_click(std::get<ClickEvent>(body));
    case EventKind::Button:
      return on_button(std::get<ButtonEvent>(body), item.source);
    case EventKind::SystemGesture:
      return on_system_gesture(std::get<SystemGestureEvent>(body), item.source);
    case EventKind::Reset:
      return on_reset(item.source);
  }
  return ok();
}

bool TrackpadWorker::wants_frames(TimePoint now) const {
  const bool zero_pending = motion_.pending_motion == Point{0, 0};
  if (motion_.motion_active && (motion_.motion_frames_left > 0 || !zero_pending)) return true;
  if (scroll_.scroll_input != Point{0, 0}) return true;
  // A contact or momentum at rest (zero velocity) stays as it is, frame after frame.
  if ((scroll_.scroll_contact || scroll_.momentum) && scroll_.scroll_velocity != Point{0, 0}) return true;
  if (held_button_) return true;
  return native_.last_click_at && now - *native_.last_click_at <= kClickInterval;
}

Status TrackpadWorker::on_move(const MoveEvent& move) {
  // A move ends a two-finger contact, without momentum; running momentum goes on.
  if (scroll_.scroll_contact) {
    if (beyond(scroll_.scroll_input.x, 0.01) || beyond(scroll_.scroll_input.y, 0.01)) {
      if (auto s = flush_scroll(); !s) return s;
    }
    reset_scroll();
  }
  motion_.motion_active = true;

  TimePoint now = support::steady_now();
  std::optional<double> elapsed;
  if (motion_.last_move_at) elapsed = seconds(now - *motion_.last_move_at);
  motion_.last_move_at = now;

  if (move.dt && std::isfinite(*move.dt) && *move.dt > 0) {
    motion_.move_interval = std::clamp(*move.dt, 0.004, 0.1);
  } else if (elapsed && std::isfinite(*elapsed) && *elapsed >= 0.006 && *elapsed <= 0.1) {
    double next = motion_.move_interval + 0.65 * (*elapsed - motion_.move_interval);
    motion_.move_interval = std::clamp(next, 0.008333333333333333, 0.1);
  }

  if (std::abs(move.dx) < 0.025 && std::abs(move.dy) < 0.025) return ok();  // dead zone

  const double t = motion_.move_interval;
  double gain;
  if (move.optical) {
    double speed = std::hypot(move.dx, move.dy) / t;
    double n = std::clamp((speed - 12) / 46, 0.0, 1.0);
    double target = 3 + 31 * std::pow(n, 0.62);
    double k = target > motion_.optical_gain ? 0.62 : 0.72;
    motion_.optical_gain += (target - motion_.optical_gain) * k;
    gain = motion_.optical_gain;
  } else {
    double s = std::hypot(move.dx, move.dy) * 0.016666666666666666 / t / 18;
    gain = std::clamp(0.92 + 1.65 * std::pow(s, 1.35), 0.92, 2.75);
  }

  const double mx = move.dx * gain;
  const double my = move.dy * gain;
  if (!std::isfinite(mx) || !std::isfinite(my)) return ok();  // no finite motion to spread
  Point pending = motion_.pending_motion;
  if (pending.x * mx < 0) pending.x = 0;  // a reversal discards what was still owed that way
  if (pending.y * my < 0) pending.y = 0;
  pending.x += mx;
  pending.y += my;
  if (!std::isfinite(pending.x) || !std::isfinite(pending.y)) return ok();
  motion_.pending_motion = pending;

  int frames = move.optical ? std::clamp(static_cast<int>(std::round(t * 0.2 / 0.004)), 1, 3)
                            : std::clamp(static_cast<int>(std::round(t / 0.004)), 1, 10);
  motion_.motion_frames_left = std::max<std::uint8_t>(motion_.motion_frames_left, static_cast<std::uint8_t>(frames));
  motion_.motion_active = true;
  return ok();
}

Status TrackpadWorker::flush_frame() {
  if (motion_.motion_active) {
    if (motion_.motion_frames_left > 0) {
      const double frames = motion_.motion_frames_left;
      Point share{motion_.pending_motion.x / frames, motion_.pending_motion.y / frames};
      motion_.pending_motion.x -= share.x;
      motion_.pending_motion.y -= share.y;
      --motion_.motion_frames_left;
      if (beyond(share.x, 0.025) || beyond(share.y, 0.025)) {
        if (auto s = emit_motion_share(share.x, share.y); !s) return s;
      }
    } else {
      motion_.pending_motion = Point{0, 0};
    }
  }
  return flush_scroll();
}

Status TrackpadWorker::emit_motion_share(double dx, double dy) {
  if (helper_ && helper_->send_line(move_line(dx, dy))) return ok();

  if (native_.event_source) {
    if (auto position = native_.current_position()) {
      const Point p = *position;
      const Point delta{dx, dy};
      if (!any_contains(native_.display_rects, p)) native_.display_rects = active_display_bounds();
      Point dest = bounded_pointer_destination(native_.display_rects, p, delta);
      if (std::abs(dest.x - (p.x + dx)) > 0.001 || std::abs(dest.y - (p.y + dy)) > 0.001) {
        // A clamped move may come from a display change: look again before clamping.
        native_.display_rects = active_display_bounds();
        dest = bounded_pointer_destination(native_.display_rects, p, delta);
      }
      auto type = native_.left_drag ? cg::EventType::LeftMouseDragged : cg::EventType::MouseMoved;
      if (auto event = cg::create_mouse_event(native_.event_source.get(), type, dest, cg::MouseButton::Left)) {
        cg::set_integer_field(*event, cg::EventField::MouseEventDeltaX, event_delta(dx));
        cg::set_integer_field(*event, cg::EventField::MouseEventDeltaY, event_delta(dy));
        (void)cg::post(cg::TapLocation::Hid, *event);  // the system reports nothing back
        return ok();
      }
    }
  }

  auto fallback = fallback_injector();
  if (!fallback) return fail(fallback.error());
  FallbackInjector& f = **fallback;
  f.remainder.x += dx;
  f.remainder.y += dy;
  std::int32_t sx = take_whole(f.remainder.x);
  std::int32_t sy = take_whole(f.remainder.y);
  if (sx == 0 && sy == 0) return ok();
  if (auto s = f.injector->move_relative(sx, sy); !s) return fail("move failed: " + s.error() + "; fallback failed");
  return ok();
}

std::size_t drain_before_frame(EventQueue& queue, TimePoint deadline, std::size_t limit, TrackpadWorker& worker) {
  std::size_t applied = 0;
  StreamTrackpadEvent item;
  while (applied < limit) {
    if (support::steady_now() >= deadline) break;
    if (queue.try_pop(item) != EventQueue::Pop::Item) break;
    log_failure(worker.enqueue(item));
    ++applied;
  }
  return applied;
}

void run_worker_loop(EventQueue& queue, TrackpadWorker& worker) {
  TimePoint next_frame = support::steady_now();
  std::uint64_t reported_drops = 0;
  std::optional<TimePoint> last_drop_report;
  StreamTrackpadEvent item;
  for (;;) {
    const TimePoint now = support::steady_now();
    // Motion dropped by a full queue is reported at most once a second (a full queue keeps
    // the loop turning, so a report waits at most until the next event or frame).
    if (std::uint64_t drops = queue.dropped_motion(); drops != reported_drops) {
      if (!last_drop_report || now - *last_drop_report >= std::chrono::seconds(1)) {
        support::log_line(kTag, "trackpad queue full: dropped " + std::to_string(drops - reported_drops) +
                                    " motion events");
        reported_drops = drops;
        last_drop_report = now;
      }
    }
    // With nothing pending the loop sleeps until the next event instead of waking every
    // frame.
    const bool idle = !worker.wants_frames(now);
    if (idle || now < next_frame) {
      const auto limit = idle ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(next_frame - now);
      switch (queue.wait_pop(item, limit)) {
        case EventQueue::Pop::Item:
          log_failure(worker.enqueue(item));
          if (idle) {
            // Woken from idle: what came with the event is applied, and the frames start
            // again at once instead of at the next step of the old frame clock.
            drain_before_frame(queue, support::steady_now() + kFramePeriod, kDrainLimit, worker);
            next_frame = std::min(next_frame, support::steady_now());
          } else {
            drain_before_frame(queue, next_frame, kDrainLimit, worker);
          }
          continue;
        case EventQueue::Pop::Empty:
          continue;
        case EventQueue::Pop::Closed:
          log_failure(worker.flush_frame());
          return;
      }
    }
    log_failure(worker.flush_frame());
    next_frame += kFramePeriod;
    if (next_frame < now) next_frame = now + kFramePeriod;
  }
}

}  // namespace trackpad
