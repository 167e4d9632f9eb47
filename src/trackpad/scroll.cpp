// Two-finger contacts, scroll samples, the scroll step and momentum.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/clock.h"
#include "trackpad/numbers.h"
#include "trackpad/worker.h"

namespace trackpad {
namespace {

namespace cg = platform::cg;
using support::fail;
using support::ok;
using support::Status;

constexpr double kVelocityLimit = 160;   // pixels per frame, per axis
constexpr double kOutputLimit = 120;     // pixels per output, per axis
constexpr double kStopSpeed = 0.55;      // below this on both axes the velocity stops
constexpr double kInputThreshold = 0.01;
constexpr double kOneSixtieth = 1.0 / 60;

Point clamp_velocity(Point v) {
  // A NaN could only come from a non-finite sample; it stops that axis instead of spreading.
  auto axis = [](double a) { return std::isnan(a) ? 0.0 : std::clamp(a, -kVelocityLimit, kVelocityLimit); };
  return Point{axis(v.x), axis(v.y)};
}

bool has_input(Point a) { return beyond(a.x, kInputThreshold) || beyond(a.y, kInputThreshold); }

}  // namespace

double scroll_shape(double e) {
  const double a = std::abs(e);
  if (a < 0.01) return 0;
  return std::copysign(a * (1 + 0.34 * std::pow(a / 34, 0.72)), e);
}

std::string scroll_line(std::int32_t dx, std::int32_t dy) {
  char buf[64];
  char* p = buf;
  auto put = [&](std::string_view s) { p = std::copy(s.begin(), s.end(), p); };
  put(R"({"dx":)");
  p = std::to_chars(p, buf + sizeof buf, dx).ptr;
  put(R"(,"dy":)");
  p = std::to_chars(p, buf + sizeof buf, dy).ptr;
  put(R"(,"type":"scroll"})");
  return std::string(buf, p);
}

Status TrackpadWorker::on_contact(const ContactEvent& contact, std::string_view source) {
  if (auto s = release_owned_button(source); !s) return s;
  if (contact.fingers && *contact.fingers >= 2) {
    // Two fingers down: a scroll contact; a running momentum stops.
    reset_motion();
    if (scroll_.momentum) reset_scroll();
    scroll_.scroll_contact = true;
    scroll_.momentum = false;
    scroll_.momentum_frames = 0;
    return ok();
  }
  if (contact.active) {
    // One finger (or no count): pointer motion.
    reset_scroll();
    motion_.motion_active = true;
    return ok();
  }
  // The fingers lifted: motion not yet emitted is dropped, a fast release glides on.
  reset_motion();
  return end_scroll_contact_with_velocity(contact.dx, contact.dy);
}

Status TrackpadWorker::on_scroll(const ScrollEvent& scroll) {
  if (scroll.natural) {
    const Point wanted = *scroll.natural ? Point{1, -1} : Point{-1, 1};
    if (wanted != scroll_.scroll_direction) {
      // What is still owed goes out in the old direction first.
      if (auto s = flush_scroll(); !s) return s;
      scroll_.scroll_direction = wanted;
    }
  }
  if (!scroll_.scroll_contact) {
    // A sample starts a contact (and stops a running momentum).
    reset_motion();
    reset_scroll();
    scroll_.scroll_contact = true;
  }

  const TimePoint now = support::steady_now();
  std::optional<double> elapsed;
  if (scroll_.last_scroll_at) elapsed = seconds(now - *scroll_.last_scroll_at);
  scroll_.last_scroll_at = now;

  double d = kOneSixtieth;
  if (scroll.dt) {
    if (std::isfinite(*scroll.dt) && *scroll.dt > 0) d = *scroll.dt;
  } else if (elapsed && std::isfinite(*elapsed) && *elapsed > 0) {
    d = *elapsed;
  }
  const int frames = std::clamp(static_cast<int>(std::round(std::clamp(d, 0.004, 0.03333333333333333) / 0.004)), 1, 8);
  scroll_.scroll_input_frames = static_cast<std::uint8_t>(std::min(scroll_.scroll_input_frames + frames, 255));
  scroll_.scroll_input.x += scroll.dx;
  scroll_.scroll_input.y += scroll.dy;
  return ok();
}

Status TrackpadWorker::flush_scroll() {
  ScrollState& s = scroll_;
  const Point a = s.scroll_input;
  s.scroll_input = Point{0, 0};

  bool momentum_step = false;
  if (has_input(a)) {
    s.scroll_contact = true;
    s.momentum = false;
    s.momentum_frames = 0;
    const std::uint8_t n = std::max<std::uint8_t>(s.scroll_input_frames, 1);
    s.scroll_input_frames = 0;
    s.scroll_hold_frames = n;
    const Point target{scroll_shape(2.4 * a.x * s.scroll_direction.x) / n,
                       scroll_shape(2.4 * a.y * s.scroll_direction.y) / n};
    s.scroll_velocity = clamp_velocity(Point{s.scroll_velocity.x + (target.x - s.scroll_velocity.x) * 0.82,
                                             s.scroll_velocity.y + (target.y - s.scroll_velocity.y) * 0.82});
  } else if (s.scroll_contact) {
    // Fingers resting: the velocity holds for a few frames, then fades.
    if (s.scroll_hold_frames == 0) {
      s.scroll_velocity.x *= 0.48;
      s.scroll_velocity.y *= 0.48;
    }
  } else if (s.momentum) {
    const double speed = std::hypot(s.scroll_velocity.x, s.scroll_velocity.y);
    double factor = 0.982;
    if (s.momentum_frames < 20 && speed > 4)
      factor = 0.9975;
    else if (speed > 36)
      factor = 0.995;
    else if (speed > 9)
      factor = 0.991;
    s.scroll_velocity.x *= factor;
    s.scroll_velocity.y *= factor;
    if (s.momentum_frames < UINT16_MAX) ++s.momentum_frames;
    momentum_step = true;
  } else {
    return ok();  // idle
  }

  if (std::abs(s.scroll_velocity.x) < kStopSpeed && std::abs(s.scroll_velocity.y) < kStopSpeed) {
    if (momentum_step)
      reset_scroll();
    else
      s.scroll_velocity = Point{0, 0};  // the contact, remainder and accumulator stay
    return ok();
  }

  s.scroll_accumulator.x += s.scroll_velocity.x;
  s.scroll_accumulator.y += s.scroll_velocity.y;
  if (s.scroll_emit_phase < UINT8_MAX) ++s.scroll_emit_phase;
  if (s.scroll_hold_frames > 0) --s.scroll_hold_frames;
  if (s.scroll_emit_phase < 2) return ok();

  // Every second step: the whole pixels owed, the fraction carried, the excess over the
  // per-output limit dropped.
  s.scroll_emit_phase = 0;
  const Point r{s.scroll_remainder.x + s.scroll_accumulator.x, s.scroll_remainder.y + s.scroll_accumulator.y};
  s.scroll_accumulator = Point{0, 0};
  const double step_x = std::round(r.x);
  const double step_y = std::round(r.y);
  s.scroll_remainder = Point{r.x - step_x, r.y - step_y};
  const auto sx = static_cast<std::int32_t>(std::clamp(step_x, -kOutputLimit, kOutputLimit));
  const auto sy = static_cast<std::int32_t>(std::clamp(step_y, -kOutputLimit, kOutputLimit));
  if (sx == 0 && sy == 0) return ok();
  return emit_scroll(sx, sy);
}

Status TrackpadWorker::emit_scroll(std::int32_t sx, std::int32_t sy) {
  // The helper puts -dy on its wheel and dx on its horizontal pan.
  if (helper_ && helper_->send_line(scroll_line(sx, sy))) return ok();

  if (native_.event_source) {
    if (auto event = cg::create_scroll_wheel_event(native_.event_source.get(), cg::ScrollUnit::Pixel, 2, sy, sx)) {
      cg::set_integer_field(*event, cg::EventField::ScrollWheelEventIsContinuous, 1);
      cg::set_integer_field(*event, cg::EventField::ScrollWheelEventPointDeltaAxis1, sy);
      cg::set_integer_field(*event, cg::EventField::ScrollWheelEventPointDeltaAxis2, sx);
      (void)cg::post(cg::TapLocation::Hid, *event);  // the system reports nothing back
      return ok();
    }
  }

  namespace is = platform::inputsim;
  if (sx != 0) {
    auto fallback = fallback_injector();
    if (!fallback) return fail(fallback.error());
    if (auto s = (*fallback)->injector->scroll(sx, is::Axis::Horizontal); !s)
      return fail("horizontal scroll failed: " + s.error());
  }
  if (sy != 0) {
    auto fallback = fallback_injector();
    if (!fallback) return fail(fallback.error());
    if (auto s = (*fallback)->injector->scroll(sy, is::Axis::Vertical); !s)
      return fail("vertical scroll failed: " + s.error());
  }
  return ok();
}

Status TrackpadWorker::end_scroll_contact_with_velocity(double vx, double vy) {
  ScrollState& s = scroll_;
  if (!s.scroll_contact) return ok();
  if (has_input(s.scroll_input)) {
    if (auto st = flush_scroll(); !st) return st;
  }
  s.scroll_contact = false;
  s.scroll_input_frames = 0;
  s.scroll_hold_frames = 0;
  s.last_scroll_at.reset();
  if (!has_input(Point{vx, vy})) {
    reset_scroll();
    return ok();
  }
  const double lx = scroll_shape(vx * 2.4 * s.scroll_direction.x) * 0.25 * 1.5;
  const double ly = scroll_shape(vy * 2.4 * s.scroll_direction.y) * 0.25 * 1.5;
  const double speed = std::max(std::hypot(lx, ly), std::hypot(s.scroll_velocity.x, s.scroll_velocity.y));
  if (!(speed >= 0.14)) {
    reset_scroll();
    return ok();
  }
  const double boost = 1.08 + (1.42 - 1.08) * std::min(speed / 42, 1.0);
  s.scroll_velocity = clamp_velocity(Point{lx * boost, ly * boost});
  s.momentum = true;
  s.momentum_frames = 0;
  return ok();
}

}  // namespace trackpad
