// The pointer state machine of the first tap: the pointer on this Mac (watch plain moves for a
// crossing into a linked computer) or on a linked computer (swallow local events and send them
// there), and the ways the pointer comes home.
#include <algorithm>
#include <cmath>

#include "computer_capture/computer_capture.h"
#include "computer_capture/gesture_cell.h"
#include "computer_capture/seat.h"
#include "computer_gesture/computer_gesture.h"
#include "server/config.h"
#include "support/clock.h"

namespace computer_capture {

namespace cg = platform::cg;
using computer_control::DesktopBounds;
using computer_control::DisplayTopology;

namespace {

constexpr bool is_motion(std::uint32_t type) { return type >= 5 && type <= 7; }

bool both(std::uint64_t flags, std::uint64_t a, std::uint64_t b) { return (flags & a) && (flags & b); }

nlohmann::json pointer_message(double x, double y) {
  return nlohmann::json{{"type", "computer.pointer"}, {"x", x}, {"y", y}};
}

nlohmann::json key_name_json(std::uint16_t code) {
  if (auto name = mac_key_name(code)) return std::string(*name);
  return nullptr;
}

}  // namespace

EventFacts event_facts(const cg::Event& event) {
  EventFacts e;
  e.type = static_cast<std::uint32_t>(event.type);
  e.source_user_data = cg::integer_field(event, static_cast<cg::EventField>(42));
  e.keycode = static_cast<std::uint16_t>(cg::integer_field(event, static_cast<cg::EventField>(9)));
  e.dx = static_cast<double>(cg::integer_field(event, cg::EventField::MouseEventDeltaX));
  e.dy = static_cast<double>(cg::integer_field(event, cg::EventField::MouseEventDeltaY));
  e.click_state = cg::integer_field(event, cg::EventField::MouseEventClickState);
  e.scroll_axis1 = cg::double_field(event, static_cast<cg::DoubleField>(96));
  e.scroll_axis2 = cg::double_field(event, static_cast<cg::DoubleField>(97));
  e.flags = event.flags;
  e.location = event.location;
  return e;
}

ActiveCursor::ActiveCursor(std::string id, PointerFraction position, cg::Point park)
    : computer_id(std::move(id)),
      last_pointer_sent(support::steady_now()),
      x(position.x),
      y(position.y),
      park_x(park.x),
      park_y(park.y) {}

const std::string& ComputerCapture::own_id() {
  std::call_once(own_id_once_, [this] { own_id_ = options_.own_id.empty() ? server::desktop_id() : options_.own_id; });
  return own_id_;
}

std::pair<double, double> ComputerCapture::size_of(std::string_view id, const DesktopBounds& desktop,
                                                   std::optional<DisplayTopology>* topology) const {
  auto t = connections_->display_topology(id);
  std::pair<double, double> size{desktop.width, desktop.height};
  if (t) size = {t->width, t->height};
  if (topology) *topology = std::move(t);
  return size;
}

// ---- The first tap ----------------------------------------------------------------------------

TapAnswer ComputerCapture::handle_macos_event(std::uint32_t type, const cg::Event& event) {
  const EventFacts e = event_facts(event);
  // Our own posted events, and everything while the capture is off, pass untouched.
  if (e.source_user_data == computer_gesture::kOwnEventMarker) return TapAnswer::keep;
  if (!enabled_.load()) return TapAnswer::keep;

  switch (type) {
    case 1: held_buttons_.fetch_or(1); break;
    case 3: held_buttons_.fetch_or(2); break;
    case 4: held_buttons_.fetch_and(static_cast<std::uint8_t>(~2u)); break;
    case 2:
      held_buttons_.fetch_and(static_cast<std::uint8_t>(~1u));
      if (screenshot_armed_.exchange(false)) edge_suspended_.store(true);
      break;
    case 10: {
      if (e.keycode == kEscapeKey && screenshot_armed_.exchange(false)) edge_suspended_.store(true);
      if (e.keycode == kScreenshotKey && both(e.flags, kFlagCommand, kFlagShift)) {
        std::lock_guard lock(cursor_mutex_);
        if (!cursor_) screenshot_armed_.store(true);
      }
      if (e.keycode == kEscapeKey && both(e.flags, kFlagControl, kFlagOption)) {
        // The return chord: look under the lock, bring the pointer home after releasing it.
        bool remote = false;
        {
          std::lock_guard lock(cursor_mutex_);
          remote = cursor_.has_value();
        }
        if (remote) {
          restore_local_matching(std::nullopt);
          return TapAnswer::drop;
        }
      }
      break;
    }
    default: break;
  }

  if (connections_->announce_local_activity()) {
    restore_local_matching(std::nullopt);
    return TapAnswer::keep;
  }

  EventFacts motion = e;
  if (!is_motion(type)) motion.dx = motion.dy = 0;

  const DesktopBounds desktop = computer_control::desktop_bounds();
  if (!(desktop.width > 0) || !(desktop.height > 0)) return TapAnswer::keep;

  Outcome outcome;
  {
    std::unique_lock lock(cursor_mutex_);
    outcome = cursor_ ? remote_event(cursor_, motion, event, desktop) : local_event(cursor_, motion, desktop);
    remote_.store(cursor_.has_value());
    unsent_motion_.store(cursor_ && cursor_->unsent_motion);
  }
  if (outcome == Outcome::restore_and_keep) {
    restore_local_matching(std::nullopt);
    return TapAnswer::keep;
  }
  return outcome == Outcome::drop ? TapAnswer::drop : TapAnswer::keep;
}

bool ComputerCapture::send_pointer(ActiveCursor& c) {
  if (!connections_->send(c.computer_id, pointer_message(c.x, c.y))) return false;
  c.last_pointer_sent = support::steady_now();
  c.unsent_motion = false;
  return true;
}

ComputerCapture::Outcome ComputerCapture::remote_event(std::optional<ActiveCursor>& cursor, const EventFacts& e,
                                                       const cg::Event& event, const DesktopBounds& desktop) {
  ActiveCursor& c = *cursor;
  const std::uint32_t type = e.type;
  // Every event checks the link; only motion keeps the local cursor at its park point.
  if (is_motion(type) && !seat::warp({c.park_x, c.park_y})) return Outcome::restore_and_keep;
  if (!connections_->is_connected(c.computer_id)) return Outcome::restore_and_keep;

  std::optional<DisplayTopology> topology;
  const auto [sw, sh] = size_of(c.computer_id, desktop, &topology);

  if (is_motion(type)) {
    if (!ensure_remote_drag_button(c, type)) return Outcome::restore_and_keep;
    const bool held = c.left_held || c.right_held;
    const auto layout = options_.layouts.shared_layout();
    const double ndx = e.dx / sw, ndy = e.dy / sh;
    RemoteMotion m = mac_remote_motion(*layout, c.computer_id, held, c.x, c.y, ndx, ndy);
    if (!held)
      m.crossing =
          layout->handoff_on_monitors(c.computer_id, topology ? &*topology : nullptr, c.x, c.y, ndx, ndy);
    PointerFraction p = m.position;
    if (topology) p = topology->clamp_pointer(p.x, p.y, 0);

    if (!m.crossing) {
      c.x = p.x;
      c.y = p.y;
      c.unsent_motion = true;
      if (support::steady_now() - c.last_pointer_sent >= kPointerInterval && !send_pointer(c))
        return Outcome::restore_and_keep;
      return Outcome::drop;
    }

    const LayoutHandoff& h = *m.crossing;
    if (h.computer_id == computer_control::kLocalComputerId) {
      PointerFraction q = enter_point(h.edge, h.position, h.remaining, sw, sh, desktop.width, desktop.height);
      q = topology_->shared_input_topology()->clamp_pointer(q.x, q.y, kReturnInset);
      ActiveCursor taken = std::move(c);
      cursor.reset();
      release_remote(taken);
      (void)seat::associate(true);
      (void)seat::show_cursor();
      (void)seat::warp({desktop.x + q.x * desktop.width, desktop.y + q.y * desktop.height});
      return Outcome::drop;
    }

    if (!connections_->is_connected(h.computer_id)) return Outcome::drop;
    const auto [tw, th] = size_of(h.computer_id, desktop, nullptr);
    const PointerFraction q = enter_point(h.edge, h.position, h.remaining, sw, sh, tw, th);
    if (!connections_->send(h.computer_id, pointer_message(q.x, q.y))) return Outcome::drop;
    const cg::Point park{c.park_x, c.park_y};
    release_remote(c);
    cursor.emplace(h.computer_id, q, park);
    if (!ensure_remote_drag_button(*cursor, type)) return Outcome::restore_and_keep;
    return Outcome::drop;
  }

  const bool button = type >= 1 && type <= 4;
  if (button || type == 22) {
    if (!connections_->send(c.computer_id, pointer_message(c.x, c.y))) return Outcome::restore_and_keep;
    c.last_pointer_sent = support::steady_now();
    c.unsent_motion = false;
  }

  nlohmann::json message;
  if (button) {
    message = *mac_mouse_button_message(type, event);
  } else if (type >= 10 && type <= 12) {
    bool down = type == 10;
    if (type == 12) down = !c.held_keys.contains(e.keycode);
    message = nlohmann::json{{"type", "computer.key"},
                             {"keycode", e.keycode},
                             {"key", key_name_json(e.keycode)},
                             {"flags", e.flags},
                             {"down", down}};
  } else if (type == 22) {
    message = nlohmann::json{{"type", "computer.scroll"}, {"dx", e.scroll_axis2}, {"dy", e.scroll_axis1}};
  } else {
    return Outcome::keep;
  }
  if (!connections_->send(c.computer_id, message)) return Outcome::restore_and_keep;
  switch (type) {
    case 1: c.left_held = true; break;
    case 2: c.left_held = false; break;
    case 3: c.right_held = true; break;
    case 4: c.right_held = false; break;
    case 10:
    case 11:
    case 12:
      if (message["down"].get<bool>())
        c.held_keys[e.keycode] = e.flags;
      else
        c.held_keys.erase(e.keycode);
      break;
    default: break;
  }
  return Outcome::drop;
}

ComputerCapture::Outcome ComputerCapture::local_event(std::optional<ActiveCursor>& cursor, const EventFacts& e,
                                                      const DesktopBounds& desktop) {
  // Only a plain move leaves this Mac.
  if (e.type != 5 || held_buttons_.load() != 0 || screenshot_armed_.load() ||
      both(e.flags, kFlagCommand, kFlagShift))
    return Outcome::keep;

  const auto shared_v = topology_->shared_input_topology();
  const DisplayTopology& v = *shared_v;
  const double nx = std::clamp((e.location.x - desktop.x) / desktop.width, 0.0, 1.0);
  const double ny = std::clamp((e.location.y - desktop.y) / desktop.height, 0.0, 1.0);

  if (edge_suspended_.load()) {
    if (v.pointer_is_inside(nx, ny, kSuspendInset)) edge_suspended_.store(false);
    return Outcome::keep;
  }

  const auto layout = options_.layouts.shared_layout();
  auto h = layout->handoff_on_monitors(std::nullopt, &v, nx, ny, e.dx / desktop.width, e.dy / desktop.height);
  if (!h) return Outcome::keep;
  if (!connections_->is_connected(h->computer_id)) return Outcome::keep;

  const auto [tw, th] = size_of(h->computer_id, desktop, nullptr);
  const PointerFraction q =
      enter_point(h->edge, h->position, h->remaining, desktop.width, desktop.height, tw, th);
  if (!connections_->send(h->computer_id, pointer_message(q.x, q.y))) return Outcome::keep;

  if (!seat::hide_cursor()) return Outcome::keep;
  if (!seat::associate(false)) {
    (void)seat::show_cursor();
    return Outcome::keep;
  }

  cg::Point park = e.location;
  switch (h->edge) {
    case LayoutEdge::Left: park.x += kParkOffset; break;
    case LayoutEdge::Right: park.x -= kParkOffset; break;
    case LayoutEdge::Top: park.y += kParkOffset; break;
    case LayoutEdge::Bottom: park.y -= kParkOffset; break;
  }
  const PointerFraction parked =
      v.clamp_pointer((park.x - desktop.x) / desktop.width, (park.y - desktop.y) / desktop.height, kParkOffset);
  park = {desktop.x + parked.x * desktop.width, desktop.y + parked.y * desktop.height};
  if (!seat::warp(park)) {
    (void)seat::associate(true);
    (void)seat::show_cursor();
    (void)connections_->send(h->computer_id,
                             nlohmann::json{{"type", "computer.control.release"}, {"computerId", own_id()}});
    return Outcome::keep;
  }
  cursor.emplace(h->computer_id, q, park);
  return Outcome::drop;
}

bool ComputerCapture::ensure_remote_drag_button(ActiveCursor& c, std::uint32_t type) {
  bool* held = type == 6 ? &c.left_held : type == 7 ? &c.right_held : nullptr;
  if (!held || *held) return true;
  const char* button = type == 6 ? "left" : "right";
  if (!connections_->send(c.computer_id, nlohmann::json{{"type", "computer.button"}, {"button", button}, {"down", true}}))
    return false;
  *held = true;
  return true;
}

void ComputerCapture::release_remote(const ActiveCursor& c) {
  for (const auto& [code, flags] : c.held_keys)
    (void)connections_->send(c.computer_id, nlohmann::json{{"type", "computer.key"},
                                                           {"keycode", code},
                                                           {"key", key_name_json(code)},
                                                           {"keycodePlatform", "macos"},
                                                           {"flags", flags},
                                                           {"down", false}});
  if (c.left_held)
    (void)connections_->send(c.computer_id,
                             nlohmann::json{{"type", "computer.button"}, {"button", "left"}, {"down", false}});
  if (c.right_held)
    (void)connections_->send(c.computer_id,
                             nlohmann::json{{"type", "computer.button"}, {"button", "right"}, {"down", false}});
  (void)connections_->send(c.computer_id,
                           nlohmann::json{{"type", "computer.control.release"}, {"computerId", own_id()}});
}

// ---- Bringing the pointer home --------------------------------------------------------------

void ComputerCapture::restore_local() { restore_local_matching(std::nullopt); }

void ComputerCapture::restore_local_matching(std::optional<std::string_view> id) {
  std::optional<ActiveCursor> taken;
  {
    std::lock_guard lock(cursor_mutex_);
    if (cursor_ && (!id || cursor_->computer_id == *id)) {
      taken = std::move(cursor_);
      cursor_.reset();
      remote_.store(false);
      unsent_motion_.store(false);
    }
  }
  if (!taken) return;
  {
    std::lock_guard lock(gesture_->mutex);
    gesture_->sequence.clear();
  }
  release_remote(*taken);
  edge_suspended_.store(true);
  (void)seat::associate(true);
  (void)seat::show_cursor();
}

void ComputerCapture::restore_local_if_disconnected(std::string_view id) {
  if (!connections_->is_connected(id)) restore_local_matching(id);
}

// ---- The motion still to send -------------------------------------------------------------------

void ComputerCapture::flush_motion() {
  if (!unsent_motion_.load()) return;
  bool failed = false;
  {
    std::lock_guard lock(cursor_mutex_);
    if (!cursor_ || !cursor_->unsent_motion) {
      unsent_motion_.store(false);
      return;
    }
    if (support::steady_now() - cursor_->last_pointer_sent < kPointerInterval) return;
    failed = !send_pointer(*cursor_);
    unsent_motion_.store(cursor_->unsent_motion);
  }
  if (failed) restore_local_matching(std::nullopt);
}

std::chrono::nanoseconds ComputerCapture::next_slice() const {
  if (!remote_.load()) return kRunLoopSlice;
  if (!unsent_motion_.load()) return kPointerInterval;
  std::lock_guard lock(cursor_mutex_);
  if (!cursor_) return kRunLoopSlice;
  const auto due = cursor_->last_pointer_sent + kPointerInterval - support::steady_now();
  return std::clamp<std::chrono::nanoseconds>(due, std::chrono::nanoseconds(0), kPointerInterval);
}

}  // namespace computer_capture
