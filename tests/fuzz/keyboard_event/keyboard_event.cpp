// A "keyboard.event" message as a phone may send it: the reader accepts it or refuses it with
// one of its own sentences, and an accepted key is a remote key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "keyboard/keys.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = support::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto checked = keyboard::check_keyboard_event(*value);
  if (!checked) {
    const std::string& e = checked.error();
    if (e != "unsupported remote keyboard event" && e != "unsupported remote keyboard key" &&
        e != "unsupported remote keyboard modifiers" && e != "keyboard text is empty or too long")
      std::abort();
    return 0;
  }
  auto key = value->find("key");
  const std::string event = (*value)["event"].get<std::string>();
  if (event == "key" || event == "key_down" || event == "key_up") {
    if (key == value->end() || !key->is_string()) std::abort();
    auto normal = keyboard::normalize_remote_key(key->get<std::string>());
    if (!normal || !keyboard::is_supported_remote_key(*normal)) std::abort();
    // What the worker looks up for it must answer without fault.
    (void)keyboard::mac_hid_usage(*normal);
    (void)keyboard::mac_keycode(*normal);
    (void)keyboard::normalized_hotkey_keys(nlohmann::json{{"keys", {*normal}}});
  }
  return 0;
}
