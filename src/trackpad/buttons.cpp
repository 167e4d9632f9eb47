// Clicks, held buttons, system gestures and resets.
#include <cmath>
#include <nlohmann/json.hpp>

#include "support/clock.h"
#include "support/log.h"
#include "trackpad/worker.h"

namespace trackpad {
namespace {

namespace cg = platform::cg;
namespace is = platform::inputsim;
using support::fail;
using support::ok;
using support::Status;

cg::MouseButton cg_button(PointerButton b) { return b == PointerButton::Right ? cg::MouseButton::Right : cg::MouseButton::Left; }

cg::EventType cg_type(PointerButton b, bool press) {
  if (b == PointerButton::Right) return press ? cg::EventType::RightMouseDown : cg::EventType::RightMouseUp;
  return press ? cg::EventType::LeftMouseDown : cg::EventType::LeftMouseUp;
}

is::Button fallback_button(PointerButton b) { return b == PointerButton::Right ? is::Button::Right : is::Button::Left; }

}  // namespace

std::string short_source(std::string_view source) {
  // At most 8 characters, and never more than half of the text, so no token is shown whole.
  return std::string(source.substr(0, std::min<std::size_t>(8, source.size() / 2))) + "...";
}

Status TrackpadWorker::emit_button_state(PointerButton button, bool press) {
  if (helper_ && helper_->send_json({{"type", "button"}, {"button", button_name(button)}, {"active", press}}))
    return ok();

  if (native_.event_source) {
    if (auto position = native_.current_position()) {
      if (auto event = cg::create_mouse_event(native_.event_source.get(), cg_type(button, press), *position,
                                              cg_button(button))) {
        (void)cg::post(cg::TapLocation::Hid, *event);
        if (button == PointerButton::Left) native_.left_drag = press;
        return ok();
      }
    }
  }

  auto fallback = fallback_injector();
  if (!fallback) return fail(fallback.error());
  if (auto s = (*fallback)->injector->button(fallback_button(button), press ? is::Direction::Press : is::Direction::Release); !s)
    return fail("button state failed: " + s.error());
  return ok();
}

Status TrackpadWorker::release_owned_button(std::string_view source) {
  if (!held_owner_ || *held_owner_ != source) return ok();
  if (auto s = emit_button_state(*held_button_, false); !s) return s;
  held_button_.reset();
  held_owner_.reset();
  return ok();
}

Status TrackpadWorker::on_button(const ButtonEvent& event, std::string_view source) {
  // Motion still owed and a scroll step go out before the press or release.
  if (auto s = flush_frame(); !s) return s;
  if (event.active) {
    reset_motion();
    reset_scroll();
    if (held_owner_ && *held_owner_ == source && held_button_ == event.button) return ok();  // already down
    if (held_owner_) {
      // Another source's button, or this source's other one: let go of it first.
      const std::string previous = *held_owner_;
      if (auto s = emit_button_state(*held_button_, false); !s) return s;
      held_button_.reset();
      held_owner_.reset();
      support::log_line("[brisquell] ", "released stale trackpad button owned by " + support::escape(short_source(previous)));
    }
    if (auto s = emit_button_state(event.button, true); !s) return s;
    held_button_ = event.button;
    held_owner_ = std::string(source);
    return ok();
  }
  if (held_button_ != event.button || !held_owner_ || *held_owner_ != source) return ok();  // not its button
  if (auto s = emit_button_state(event.button, false); !s) return s;
  held_button_.reset();
  held_owner_.reset();
  return ok();
}

bool TrackpadWorker::post_counted_click(PointerButton button) {
  if (!native_.event_source) return false;
  auto position = native_.current_position();
  if (!position) return false;
  const Point p = *position;
  const TimePoint now = support::steady_now();
  std::int64_t count = 1;
  if (native_.last_click_at && native_.last_click_button == button && now - *native_.last_click_at <= kClickInterval &&
      std::hypot(p.x - native_.last_click_position.x, p.y - native_.last_click_position.y) <= kClickDistance)
    count = std::min<std::int64_t>(native_.last_click_count + 1, 3);
  for (bool press : {true, false}) {
    auto event = cg::create_mouse_event(native_.event_source.get(), cg_type(button, press), p, cg_button(button));
    if (!event) return false;  // a press already posted stays posted
    cg::set_integer_field(*event, cg::EventField::MouseEventClickState, count);
    (void)cg::post(cg::TapLocation::Hid, *event);
  }
  native_.last_click_at = now;
  native_.last_click_position = p;
  native_.last_click_count = count;
  native_.last_click_button = button;
  return true;
}

Status TrackpadWorker::on_click(const ClickEvent& event) {
  if (auto s = flush_frame(); !s) return s;
  // The helper presses and releases by itself; it counts no clicks.
  if (helper_ && helper_->send_json({{"type", "click"}, {"button", button_name(event.button)}})) return ok();
  if (post_counted_click(event.button)) return ok();
  auto fallback = fallback_injector();
  if (!fallback) return fail(fallback.error());
  if (auto s = (*fallback)->injector->button(fallback_button(event.button), is::Direction::Click); !s)
    return fail("click failed: " + s.error());
  return ok();
}

Status TrackpadWorker::on_system_gesture(const SystemGestureEvent& event, std::string_view source) {
  if (auto s = flush_frame(); !s) return s;
  if (auto s = release_owned_button(source); !s) return s;
  reset_motion();
  reset_scroll();
  return system_key_(event.gesture == SystemGesture::SpaceLeft ? "system_space_left" : "system_space_right");
}

Status TrackpadWorker::on_reset(std::string_view source) {
  // No frame step first: motion not yet emitted is discarded.
  if (auto s = release_owned_button(source); !s) return s;
  reset_motion();
  reset_scroll();
  windows_.remove(source);
  return ok();
}

}  // namespace trackpad
