// Native gesture events: recognising them, the capture's sequence, the message both ways and
// the replay on this Mac.
#include "computer_gesture/computer_gesture.h"

namespace computer_gesture {

namespace cg = platform::cg;

namespace {

constexpr cg::EventField field(std::uint32_t number) { return static_cast<cg::EventField>(number); }

std::uint32_t type_number(const cg::Event& event) { return static_cast<std::uint32_t>(event.type); }

// The event's underlying HID event, when the private accessor exists (looked up once).
std::optional<cg::HidEventInfo> hid_event(const cg::Event& event) {
  static const cg::CopyHidEventFunction copy = cg::copy_hid_event_function();
  if (!copy) return std::nullopt;
  return copy(event);
}

constexpr std::uint16_t kEscapeKeycode = 53;

}  // namespace

void mark_own_event(cg::Event& event) { cg::set_integer_field(event, field(kSourceUserDataField), kOwnEventMarker); }

bool is_own_event(const cg::Event& event) {
  return cg::integer_field(event, field(kSourceUserDataField)) == kOwnEventMarker;
}

bool is_gesture(const cg::Event& event) {
  const auto type = type_number(event);
  if (auto hid = hid_event(event))
    return hid->type == kHidDockSwipe && (type == kGestureEventType || type == kDockEventType);
  if (type == kGestureEventType) return true;
  return type == kDockEventType && cg::integer_field(event, field(kHidTypeField)) == kHidDockSwipe;
}

std::uint32_t phase(const cg::Event& event) {
  if (auto hid = hid_event(event); hid && hid->type == kHidDockSwipe) return static_cast<std::uint32_t>(hid->options >> 24);
  return static_cast<std::uint32_t>(cg::integer_field(event, field(kPhaseField)));
}

std::optional<std::string> CaptureSequence::target(const cg::Event& event, const std::optional<std::string>& candidate) {
  if (!is_gesture(event)) return std::nullopt;
  if (!candidate) {
    clear();
    return std::nullopt;
  }
  if (target_ && *target_ != *candidate) clear();
  if (type_number(event) == kDockEventType) {
    target_ = candidate;
    ending_ = (phase(event) & kPhaseEnding) != 0;
    return target_;
  }
  auto result = target_;
  if (ending_) clear();
  return result;
}

void CaptureSequence::clear() {
  target_.reset();
  ending_ = false;
}

support::Result<nlohmann::json> encode(const cg::Event& event) {
  if (!is_gesture(event)) return support::fail("Unsupported native gesture");
  auto data = cg::event_create_data(event);
  if (!data) return support::fail("Could not encode native gesture");
  if (data->empty() || data->size() > kMaxGestureBytes) return support::fail("Native gesture is too large");
  nlohmann::json message = {{"type", "computer.gesture"}, {"eventType", type_number(event)}};
  message["data"] = base64_encode(*data);  // moved in: up to 21848 characters
  return message;
}

support::Result<cg::Event> decode(const nlohmann::json& message) {
  // Only a JSON integer names a type: 29.0, -1 and "29" do not.
  const auto type = message.find("eventType");
  std::int64_t event_type = -1;
  if (type != message.end() && type->is_number_unsigned())
    event_type = type->get<std::uint64_t>() <= kDockEventType ? type->get<std::int64_t>() : -1;
  else if (type != message.end() && type->is_number_integer())
    event_type = type->get<std::int64_t>();
  if (event_type != kGestureEventType && event_type != kDockEventType)
    return support::fail("Unsupported native gesture type");

  const auto data = message.find("data");
  if (data == message.end() || !data->is_string()) return support::fail("Invalid native gesture size");
  const auto& text = data->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxGestureChars) return support::fail("Invalid native gesture size");
  auto bytes = base64_decode(text);
  if (!bytes) return support::fail("Invalid native gesture encoding");
  if (bytes->empty() || bytes->size() > kMaxGestureBytes) return support::fail("Invalid native gesture size");

  auto event = cg::event_create_from_data(*bytes);
  if (!event) return support::fail("Invalid native gesture data");
  if (type_number(*event) != static_cast<std::uint32_t>(event_type) || !is_gesture(*event))
    return support::fail("Native gesture payload does not match its type");
  return event;
}

support::Status GestureReplay::receive(const nlohmann::json& message, std::string_view peer) {
  auto event = decode(message);
  if (!event) return support::fail(event.error());
  const auto event_type = type_number(*event);

  // The gesture acts where this Mac's pointer is, now.
  auto now = cg::create_event(nullptr);
  if (!now) return support::fail("CoreGraphics event state unavailable");
  cg::set_event_location(*event, cg::event_location(*now));
  cg::set_event_timestamp(*event, cg::event_timestamp(*now));
  mark_own_event(*event);

  if (event_type == kDockEventType) {
    const auto bits = phase(*event);
    std::lock_guard lock(mutex_);
    if (bits & kPhaseEnding) {
      if (auto it = active_.find(peer); it != active_.end()) active_.erase(it);
    } else if (bits & kPhaseInProgress) {
      active_.emplace(peer);
    }
  }
  (void)cg::post(cg::TapLocation::Session, *event);
  return support::ok();
}

void GestureReplay::release(std::string_view peer) {
  {
    std::lock_guard lock(mutex_);
    auto it = active_.find(peer);
    if (it == active_.end()) return;
    active_.erase(it);
  }
  // Leaves whatever state the gesture left the system in (Mission Control, a space switch).
  for (bool down : {true, false}) {
    auto key = cg::create_keyboard_event(nullptr, kEscapeKeycode, down);
    if (!key) continue;
    mark_own_event(*key);
    (void)cg::post(cg::TapLocation::Session, *key);
  }
}

bool GestureReplay::active(std::string_view peer) const {
  std::lock_guard lock(mutex_);
  return active_.contains(peer);
}

}  // namespace computer_gesture
