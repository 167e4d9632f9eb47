// Input from linked computers applied on this Mac.
#include "computer_control/input_receiver.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "platform/accessibility.h"
#include "support/clock.h"
#include "support/log.h"

namespace computer_control {

namespace cg = platform::cg;
using nlohmann::json;

namespace {

constexpr const char* kTag = "[orbalune] ";
constexpr std::uint64_t kMacFlagsKept = 0xFF0100;  // device-independent modifiers, non-coalesced
constexpr double kMaxScroll = 2000;

const json* member(const json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_member(const json& message, const char* key) {
  const json* v = member(message, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// A JSON integer that is not negative (an unsigned one, or a signed one >= 0).
std::optional<std::uint64_t> unsigned_member(const json& message, const char* key) {
  const json* v = member(message, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> bool_member(const json& message, const char* key) {
  const json* v = member(message, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Any JSON number, as a 64-bit float.
std::optional<double> number_member(const json& message, const char* key) {
  const json* v = member(message, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

bool is_macos_platform(const json& message) {
  auto platform = string_member(message, "keycodePlatform");
  return !platform || *platform == "macos";
}

// Marked as our own and posted at the HID tap. The system reports nothing back.
void post_marked(cg::Event& event) {
  computer_gesture::mark_own_event(event);
  (void)cg::post(cg::TapLocation::Hid, event);
}

// Halves away from zero; within range since |v| <= 2000.
std::int32_t wheel_value(double v) { return static_cast<std::int32_t>(std::lround(v)); }

}  // namespace

InputReceiver::InputReceiver(Options options)
    : options_(std::move(options)),
      media_(kMediaThreadName,
             [this](std::string& word) {
               const bool ran = options_.run_media_command && options_.run_media_command(word);
               if (!ran) support::log_line(kTag, "remote media command failed: " + support::escape(word));
             },
             kMediaQueueCapacity) {
  if (!options_.topology) options_.topology = std::make_shared<InputTopologyCache>();
  if (!options_.accessibility_trusted) options_.accessibility_trusted = [] {
    return platform::accessibility::is_trusted(false);
  };
}

InputReceiver::~InputReceiver() { media_.stop(); }

support::Status InputReceiver::receive_input(const json& message, std::string_view source) {
  const auto type = string_member(message, "type");
  if (type && *type == "computer.gesture") return gestures_.receive(message, source);
  if (type && *type == "computer.media") return queue_media_command(message);

  if (auto posted = receive_macos_input(message, source); !posted) return posted;

  std::lock_guard lock(held_mutex_);
  auto it = held_.find(source);
  if (it == held_.end()) it = held_.emplace(std::string(source), HeldInput{}).first;
  HeldInput& held = it->second;
  if (*type == "computer.button") {
    const bool down = bool_member(message, "down") == true;
    const auto button = string_member(message, "button");
    if (button == "left") held.left = down;
    if (button == "right") held.right = down;
  } else if (*type == "computer.key") {
    // The post above checked the keycode (0 to 255) and "down".
    const auto keycode = static_cast<std::uint16_t>(*unsigned_member(message, "keycode"));
    if (*bool_member(message, "down")) {
      HeldKey key;
      if (auto name = string_member(message, "key")) key.key = std::string(*name);
      key.flags = unsigned_member(message, "flags").value_or(0);
      if (auto platform = string_member(message, "keycodePlatform")) key.keycode_platform = std::string(*platform);
      held.keys[keycode] = std::move(key);
    } else {
      held.keys.erase(keycode);
    }
  }
  return support::ok();
}

support::Status InputReceiver::queue_media_command(const json& message) {
  const auto command = string_member(message, "command");
  if (!command || std::find(std::begin(kRemoteMediaCommands), std::end(kRemoteMediaCommands), *command) ==
                      std::end(kRemoteMediaCommands))
    return support::fail("Unsupported computer media command");
  const bool first = !media_.started();
  switch (media_.push(std::string(*command))) {
    case support::LazyWorker<std::string>::Push::queued:
      // The system keeps 15 characters of a thread's name; the log has it whole.
      if (first) support::log_line(kTag, std::string("started thread ") + kMediaThreadName);
      return support::ok();
    case support::LazyWorker<std::string>::Push::no_thread:
      support::log_line(kTag, "could not start computer media worker");
      return support::fail("Computer media queue is busy");
    default:  // full, or the worker has stopped
      return support::fail("Computer media queue is busy");
  }
}

support::Status InputReceiver::receive_macos_input(const json& message, std::string_view source) {
  auto events = cg::create_event_source(cg::SourceState::HidSystem);
  if (!events) return support::fail("CoreGraphics event source unavailable");
  const auto type = string_member(message, "type");
  if (type == "computer.key") return post_key(message, source, events->get());
  if (type == "computer.button") return post_button(message, events->get());
  if (type == "computer.scroll") return post_scroll(message, events->get());
  if (type == "computer.pointer") return post_pointer(message, source, events->get());
  return support::fail("Unsupported computer input event");
}

std::optional<std::uint16_t> InputReceiver::mac_keycode_named(std::string_view name) const {
  if (!options_.mac_key_name) return std::nullopt;
  // The first code wins: "shift" is the left Shift key.
  for (std::uint16_t code = 0; code <= 255; ++code)
    if (options_.mac_key_name(code) == name) return code;
  return std::nullopt;
}

support::Status InputReceiver::post_key(const json& message, std::string_view source, const cg::EventSource* events) {
  const auto keycode = unsigned_member(message, "keycode");
  if (!keycode) return support::fail("Keycode is missing");
  const auto flags = unsigned_member(message, "flags");
  if (!flags) return support::fail("Modifier flags are missing");
  const auto down = bool_member(message, "down");
  if (!down) return support::fail("Key state is missing");
  if (*keycode > 255) return support::fail("Keycode is invalid");

  std::uint16_t mac_keycode = static_cast<std::uint16_t>(*keycode);
  std::uint64_t posted_flags = 0;
  if (is_macos_platform(message)) {
    posted_flags = *flags & kMacFlagsKept;
  } else {
    // Another platform's key: by its name, with the modifiers this source holds by name.
    const std::string name(string_member(message, "key").value_or(""));
    const auto code = mac_keycode_named(name);
    if (!code) return support::fail("Computer key has no Mac equivalent");
    mac_keycode = *code;
    std::set<std::string, std::less<>> names;
    {
      std::lock_guard lock(held_mutex_);
      if (auto it = held_.find(source); it != held_.end())
        for (const auto& [_, held] : it->second.keys)
          if (held.key) names.insert(*held.key);
    }
    if (*down)
      names.insert(name);
    else
      names.erase(name);
    if (names.contains("shift")) posted_flags += 0x20000;
    if (names.contains("ctrl")) posted_flags += 0x40000;
    if (names.contains("alt")) posted_flags += 0x80000;
    if (names.contains("meta")) posted_flags += 0x100000;
  }

  auto event = cg::create_keyboard_event(events, mac_keycode, *down);
  if (!event) return support::fail("Could not create key event");
  cg::set_flags(*event, posted_flags);
  post_marked(*event);
  return support::ok();
}

support::Status InputReceiver::post_button(const json& message, const cg::EventSource* events) {
  const auto button = string_member(message, "button");
  if (!button) return support::fail("Button is missing");
  const auto down = bool_member(message, "down");
  if (!down) return support::fail("Button state is missing");
  cg::EventType type;
  cg::MouseButton which;
  if (*button == "left") {
    type = *down ? cg::EventType::LeftMouseDown : cg::EventType::LeftMouseUp;
    which = cg::MouseButton::Left;
  } else if (*button == "right") {
    type = *down ? cg::EventType::RightMouseDown : cg::EventType::RightMouseUp;
    which = cg::MouseButton::Right;
  } else {
    return support::fail("Unsupported pointer button");
  }
  auto here = cg::create_event(events);
  if (!here) return support::fail("Could not read pointer");
  auto event = cg::create_mouse_event(events, type, here->location, which);
  if (!event) return support::fail("Could not create click");
  if (auto clicks = apply_remote_click_metadata(*event, message); !clicks) return clicks;
  post_marked(*event);
  return support::ok();
}

support::Status InputReceiver::post_scroll(const json& message, const cg::EventSource* events) {
  const auto dx = number_member(message, "dx");
  if (!dx) return support::fail("Scroll dx is missing");
  const auto dy = number_member(message, "dy");
  if (!dy) return support::fail("Scroll dy is missing");
  auto valid = [](double v) { return std::isfinite(v) && std::fabs(v) <= kMaxScroll; };
  if (!valid(*dx) || !valid(*dy)) return support::fail("Scroll delta is invalid");
  auto event = cg::create_scroll_wheel_event(events, cg::ScrollUnit::Pixel, 2, wheel_value(*dy), wheel_value(*dx));
  if (!event) return support::fail("Could not create scroll event");
  post_marked(*event);
  return support::ok();
}

support::Status InputReceiver::post_pointer(const json& message, std::string_view source,
                                            const cg::EventSource* events) {
  const auto x = number_member(message, "x");
  if (!x) return support::fail("Pointer x is missing");
  const auto y = number_member(message, "y");
  if (!y) return support::fail("Pointer y is missing");
  auto valid = [](double v) { return std::isfinite(v) && v >= 0 && v <= 1; };
  if (!valid(*x) || !valid(*y)) return support::fail("Pointer coordinates are invalid");

  const DesktopBounds bounds = desktop_bounds();
  const PointerFraction at = options_.topology->shared_input_topology()->clamp_pointer(*x, *y, 0);
  const cg::Point point{bounds.x + at.x * bounds.width, bounds.y + at.y * bounds.height};
  if (cg::warp_mouse_cursor_position(point) != 0) return support::fail("Could not position pointer");

  cg::EventType type = cg::EventType::MouseMoved;
  cg::MouseButton button = cg::MouseButton::Left;
  {
    std::lock_guard lock(held_mutex_);
    if (auto it = held_.find(source); it != held_.end()) {
      if (it->second.left) {
        type = cg::EventType::LeftMouseDragged;
      } else if (it->second.right) {
        type = cg::EventType::RightMouseDragged;
        button = cg::MouseButton::Right;
      }
    }
  }
  auto event = cg::create_mouse_event(events, type, point, button);
  if (!event) return support::fail("Could not create pointer event");
  post_marked(*event);
  return support::ok();
}

void InputReceiver::release_input(std::string_view source) {
  gestures_.release(source);
  HeldInput held;
  {
    std::lock_guard lock(held_mutex_);
    auto it = held_.find(source);
    if (it == held_.end()) return;
    held = std::move(it->second);
    held_.erase(it);
  }
  for (const auto& [keycode, key] : held.keys) {
    const json up = {{"type", "computer.key"},
                     {"keycode", keycode},
                     {"key", key.key ? json(*key.key) : json(nullptr)},
                     {"keycodePlatform", key.keycode_platform},
                     {"flags", key.flags},
                     {"down", false}};
    (void)receive_macos_input(up, source);
  }
  if (held.left) (void)receive_macos_input({{"type", "computer.button"}, {"button", "left"}, {"down", false}}, source);
  if (held.right) (void)receive_macos_input({{"type", "computer.button"}, {"button", "right"}, {"down", false}}, source);
}

bool InputReceiver::computer_input_ready() {
  std::lock_guard lock(access_mutex_);
  const auto now = support::steady_now();
  if (access_ && now - access_->first < kReadinessReuse) return access_->second;
  const bool ready = (options_.keyboard_ready_without_input && options_.keyboard_ready_without_input()) ||
                     options_.accessibility_trusted();
  access_.emplace(now, ready);
  return ready;
}

std::optional<HeldInput> InputReceiver::held(std::string_view source) const {
  std::lock_guard lock(held_mutex_);
  auto it = held_.find(source);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

support::Status apply_remote_click_metadata(cg::Event& event, const json& message) {
  std::int64_t count = 1;
  const json* clicks = member(message, "clickCount");
  // A fractional JSON number (2.0 included) counts as 1, like an absent one.
  if (clicks && (clicks->is_number_integer())) {
    const bool in_range = clicks->is_number_unsigned() ? clicks->get<std::uint64_t>() >= 1 && clicks->get<std::uint64_t>() <= 3
                                                       : clicks->get<std::int64_t>() >= 1 && clicks->get<std::int64_t>() <= 3;
    if (!in_range) return support::fail("Click count is invalid");
    count = clicks->get<std::int64_t>();
  }
  cg::set_integer_field(event, cg::EventField::MouseEventClickState, count);
  return support::ok();
}

InputServices input_services(std::shared_ptr<InputReceiver> receiver) {
  InputServices s;
  s.receive_input = [receiver](const json& message, std::string_view source) {
    return receiver->receive_input(message, source);
  };
  s.release_input = [receiver](std::string_view source) { receiver->release_input(source); };
  s.computer_input_ready = [receiver] { return receiver->computer_input_ready(); };
  return s;
}

}  // namespace computer_control
