// The message types of the client protocol: every JSON text message a phone, tablet or linked
// computer sends names one of these in its "type" member.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace server {

enum class MessageType {
  device_heartbeat,
  trackpad_mode,
  trackpad_event,
  keyboard_event,
  gamepad_mode,
  gamepad_state,
  clipboard_update,
  button_invoke,
  deck_page_select,
  media_control,
  blackberry_media_get,
  touch_input,
  display_control,
  display_status,
  display_usb_request,
  camera_status,
  camera_audio_request,
  camera_audio_status,
  // The linked-computer types come last; keep them there.
  client_hello,
  computer_displays_get,
  computer_pointer,
  computer_button,
  computer_scroll,
  computer_key,
  computer_gesture,
  computer_media,
  computer_control_takeover,
  computer_control_release,
  computer_layout,
  computer_peers,
  computer_route,
};

inline constexpr std::size_t kMessageTypeCount = 31;

// The type whose name equals `name` byte for byte (case-sensitive), or none. Names are 11 to 25
// bytes long; only names of the same length are compared.
std::optional<MessageType> find_message_type(std::string_view name);

// The wire name of a type, e.g. "trackpad.event".
std::string_view message_type_name(MessageType type);

// Second-screen and camera rows ("touch.input", "display.*", "camera.*").
bool is_second_screen_or_camera_type(MessageType type);
// Linked-computer rows ("client.hello", "computer.*").
bool is_linked_computer_type(MessageType type);

}  // namespace server
