#include "server_dispatch/message_types.h"

#include <array>
#include <utility>

namespace server {
namespace {

struct Entry {
  std::string_view name;
  MessageType type;
};

// In enum order, so that message_type_name can index it.
constexpr std::array<Entry, kMessageTypeCount> kTypes{{
    {"device.heartbeat", MessageType::device_heartbeat},
    {"trackpad.mode", MessageType::trackpad_mode},
    {"trackpad.event", MessageType::trackpad_event},
    {"keyboard.event", MessageType::keyboard_event},
    {"gamepad.mode", MessageType::gamepad_mode},
    {"gamepad.state", MessageType::gamepad_state},
    {"clipboard.update", MessageType::clipboard_update},
    {"button.invoke", MessageType::button_invoke},
    {"deck.page.select", MessageType::deck_page_select},
    {"media.control", MessageType::media_control},
    {"blackberry.media.get", MessageType::blackberry_media_get},
    {"touch.input", MessageType::touch_input},
    {"display.control", MessageType::display_control},
    {"display.status", MessageType::display_status},
    {"display.usb.request", MessageType::display_usb_request},
    {"camera.status", MessageType::camera_status},
    {"camera.audio.request", MessageType::camera_audio_request},
    {"camera.audio.status", MessageType::camera_audio_status},
    {"client.hello", MessageType::client_hello},
    {"computer.displays.get", MessageType::computer_displays_get},
    {"computer.pointer", MessageType::computer_pointer},
    {"computer.button", MessageType::computer_button},
    {"computer.scroll", MessageType::computer_scroll},
    {"computer.key", MessageType::computer_key},
    {"computer.gesture", MessageType::computer_gesture},
    {"computer.media", MessageType::computer_media},
    {"computer.control.takeover", MessageType::computer_control_takeover},
    {"computer.control.release", MessageType::computer_control_release},
    {"computer.layout", MessageType::computer_layout},
    {"computer.peers", MessageType::computer_peers},
    {"computer.route", MessageType::computer_route},
}};

constexpr std::size_t kShortest = 11;
constexpr std::size_t kLongest = 25;

// The table grouped by name length: kByLength.entries holds every entry ordered by length, and
// kByLength.first[n - kShortest] .. first[n - kShortest + 1] is the range of length n.
struct ByLength {
  std::array<Entry, kMessageTypeCount> entries{};
  std::array<std::size_t, kLongest - kShortest + 2> first{};
};

constexpr ByLength group_by_length() {
  ByLength out;
  std::size_t at = 0;
  for (std::size_t len = kShortest; len <= kLongest; ++len) {
    out.first[len - kShortest] = at;
    for (const Entry& e : kTypes) {
      if (e.name.size() == len) out.entries[at++] = e;
    }
  }
  out.first[kLongest - kShortest + 1] = at;
  return out;
}

constexpr ByLength kByLength = group_by_length();

constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (static_cast<std::size_t>(kTypes[i].type) != i) return false;
    if (kTypes[i].name.size() < kShortest || kTypes[i].name.size() > kLongest) return false;
  }
  return kByLength.first.back() == kMessageTypeCount;
}
static_assert(table_is_sound(), "message type table out of order or out of the length range");

}  // namespace

std::optional<MessageType> find_message_type(std::string_view name) {
  if (name.size() < kShortest || name.size() > kLongest) return std::nullopt;
  const std::size_t slot = name.size() - kShortest;
  for (std::size_t i = kByLength.first[slot]; i < kByLength.first[slot + 1]; ++i) {
    if (kByLength.entries[i].name == name) return kByLength.entries[i].type;
  }
  return std::nullopt;
}

std::string_view message_type_name(MessageType type) { return kTypes[static_cast<std::size_t>(type)].name; }

bool is_second_screen_or_camera_type(MessageType type) {
  switch (type) {
    case MessageType::touch_input:
    case MessageType::display_control:
    case MessageType::display_status:
    case MessageType::display_usb_request:
    case MessageType::camera_status:
    case MessageType::camera_audio_request:
    case MessageType::camera_audio_status:
      return true;
    default:
      return false;
  }
}

bool is_linked_computer_type(MessageType type) {
  return static_cast<std::size_t>(type) >= static_cast<std::size_t>(MessageType::client_hello);
}

}  // namespace server
