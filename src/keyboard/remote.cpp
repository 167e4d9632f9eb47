// The remote keyboard: "keyboard.event" messages checked and queued to the one keyboard
// worker thread, which keeps the list of held keys and performs each input in arrival order.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <variant>

#include "keyboard/keys.h"
#include "keyboard/modifiers.h"
#include "keyboard/output.h"
#include "keyboard/remote.h"
#include "keyboard/text.h"
#include "platform/cg.h"
#include "support/log.h"

namespace keyboard {
namespace {

constexpr const char* kTag = "[brisquell] ";
constexpr std::size_t kMaxText = 64;
constexpr std::size_t kMaxModifiers = 6;

constexpr std::string_view kRemoteNames[] = {
    "up", "down", "left", "right", "home", "end", "pageup", "pagedown", "tab", "enter", "space", "escape",
    "delete", "backspace", "capslock", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11",
    "f12", "alt", "ctrl", "meta", "shift", "primary", "numpad_0", "numpad_1", "numpad_2", "numpad_3",
    "numpad_4", "numpad_5", "numpad_6", "numpad_7", "numpad_8", "numpad_9", "numpad_add", "numpad_subtract",
    "numpad_multiply", "numpad_divide", "numpad_decimal", "numpad_enter", "numpad_equal", "numpad_clear"};

constexpr std::string_view kRemoteModifiers[] = {"fn", "alt", "ctrl", "meta", "shift", "primary"};

struct HeldKey {
  std::string key;
  std::string token;
};

void log_failure(const std::string& error) { support::log_line(kTag, "remote keyboard failed: " + support::escape(error)); }

std::vector<std::string> held_names(const std::vector<HeldKey>& held) {
  std::vector<std::string> names;
  names.reserve(held.size());
  for (const auto& h : held) names.push_back(h.key);
  return names;
}

bool is_held(const std::vector<HeldKey>& held, const std::string& key) {
  return std::any_of(held.begin(), held.end(), [&](const HeldKey& h) { return h.key == key; });
}

}  // namespace

// The worker's state: the keys held down, by the device that pressed them. Only the worker
// thread touches it.
class RemoteKeyboard::Held {
 public:
  explicit Held(std::shared_ptr<KeyOutput> out) : out_(std::move(out)) {}

  void perform(RemoteKeyboardInput& input) {
    std::visit([this](auto& item) { run(item); }, input);
  }

 private:
  void run(KeyInput& item) {
    support::Status done;
    if (item.key.size() > 6 && item.key.starts_with("system_")) {
      done = out_->system_key(item.key);
    } else {
      nlohmann::json keys = nlohmann::json::array();
      for (const auto& m : item.modifiers) keys.push_back(m);
      keys.push_back(item.key);
      done = out_->send_hotkey(nlohmann::json{{"type", "hotkey"}, {"keys", std::move(keys)}});
    }
    if (!done) log_failure(done.error());
  }

  void run(TextInput& item) {
    if (auto done = out_->type_text(item.text); !done) log_failure(done.error());
  }

  void run(KeyStateInput& item) {
    if (item.down && item.repeat) {
      if (!is_held(held_, item.key)) return;
    } else if (item.down) {
      if (!is_held(held_, item.key)) held_.push_back({item.key, item.token});
    } else {
      std::erase_if(held_, [&](const HeldKey& h) { return h.key == item.key; });
    }
    if (auto done = out_->key_state(item.key, item.down, held_names(held_)); !done) log_failure(done.error());
  }

  void run(ResetInput&) {
    std::optional<std::string> last_error;
    while (!held_.empty()) {
      std::string key = std::move(held_.back().key);
      held_.pop_back();
      if (auto done = out_->key_state(key, false, held_names(held_)); !done) last_error = done.error();
    }
    if (last_error) log_failure(*last_error);
  }

  // A departed device's keys go up newest first; other devices' keys stay down.
  void run(ReleaseInput& item) {
    for (std::size_t i = held_.size(); i-- > 0;) {
      if (held_[i].token != item.token) continue;
      std::string key = std::move(held_[i].key);
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      if (auto done = out_->key_state(key, false, held_names(held_)); !done) log_failure(done.error());
    }
  }

  std::shared_ptr<KeyOutput> out_;
  std::vector<HeldKey> held_;
};

namespace {

// The "key" of a key event, normalised and checked.
support::Result<std::string> remote_key(const nlohmann::json& message) {
  auto it = message.find("key");
  if (it == message.end() || !it->is_string()) return support::fail("unsupported remote keyboard key");
  auto key = normalize_remote_key(it->get_ref<const std::string&>());
  if (!key || !is_supported_remote_key(*key)) return support::fail("unsupported remote keyboard key");
  return *key;
}

}  // namespace

std::optional<std::string> normalize_remote_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (key == "\n" || key == "\r" || key == "\r\n") return std::string("enter");
  if (key == " ") return std::string("space");
  return std::string(key);
}

bool is_supported_remote_key(std::string_view key) {
  auto chars = detail::decode_utf8(key);
  if (chars && chars->size() == 1) {
    char32_t c = chars->front();
    return c >= 32 && !(c >= 127 && c <= 159);
  }
  std::string lower = detail::ascii_lower(key);
  if (std::find(std::begin(kRemoteNames), std::end(kRemoteNames), lower) != std::end(kRemoteNames)) return true;
  return is_system_key_name(lower);
}

namespace {

support::Result<RemoteKeyboardInput> read_keyboard_event(std::string_view token, const nlohmann::json& message) {
  const std::string* event = nullptr;
  if (message.is_object())
    if (auto it = message.find("event"); it != message.end() && it->is_string()) event = &it->get_ref<const std::string&>();
  if (!event) return support::fail("unsupported remote keyboard event");
  if (*event == "key") {
    auto key = remote_key(message);
    if (!key) return support::fail(key.error());
    std::vector<std::string> modifiers;
    if (auto it = message.find("modifiers"); it != message.end() && it->is_array()) {
      for (const auto& m : *it)
        if (m.is_string()) modifiers.push_back(m.get<std::string>());
    }
    bool known = std::all_of(modifiers.begin(), modifiers.end(), [](const std::string& m) {
      return std::find(std::begin(kRemoteModifiers), std::end(kRemoteModifiers), m) != std::end(kRemoteModifiers);
    });
    if (modifiers.size() > kMaxModifiers || !known) return support::fail("unsupported remote keyboard modifiers");
    return KeyInput{std::move(*key), std::move(modifiers)};
  }
  if (*event == "text") {
    auto it = message.find("text");
    std::optional<std::vector<char32_t>> chars;
    if (it != message.end() && it->is_string()) chars = detail::decode_utf8(it->get_ref<const std::string&>());
    if (!chars || chars->empty() || chars->size() > kMaxText) return support::fail("keyboard text is empty or too long");
    return TextInput{it->get<std::string>()};
  }
  if (*event == "reset") return ResetInput{};
  if (*event == "key_down" || *event == "key_up") {
    auto key = remote_key(message);
    if (!key) return support::fail(key.error());
    bool down = *event == "key_down";
    bool repeat = false;
    if (down)
      if (auto it = message.find("repeat"); it != message.end() && it->is_boolean()) repeat = it->get<bool>();
    return KeyStateInput{std::move(*key), down, repeat, std::string(token)};
  }
  return support::fail("unsupported remote keyboard event");
}

}  // namespace

support::Status check_keyboard_event(const nlohmann::json& message) {
  auto input = read_keyboard_event({}, message);
  if (!input) return support::fail(input.error());
  return {};
}

RemoteKeyboard::RemoteKeyboard(std::shared_ptr<KeyOutput> out)
    : held_(std::make_shared<Held>(std::move(out))),
      worker_("orbalune-keyboard", [held = held_](RemoteKeyboardInput& input) { held->perform(input); }) {}

support::Status RemoteKeyboard::handle(std::string_view token, const nlohmann::json& message) {
  auto input = read_keyboard_event(token, message);
  if (!input) return support::fail(input.error());
  switch (worker_.push(std::move(*input))) {
    case support::LazyWorker<RemoteKeyboardInput>::Push::queued:
      return {};
    case support::LazyWorker<RemoteKeyboardInput>::Push::no_thread:
      return support::fail("could not start remote keyboard worker");
    default:
      return support::fail("remote keyboard is stopped");
  }
}

void RemoteKeyboard::release(std::string_view token) { (void)worker_.push(ReleaseInput{std::string(token)}, false); }

support::Status KeyOutput::key_state(std::string_view key, bool down, const std::vector<std::string>& held) {
  if (auto report = mac_hid_keyboard_report(held)) {
    if (hid().send_keyboard_report(report->modifiers, report->keys)) return {};
  }
  auto code = mac_keycode(key);
  if (!code) return support::fail("unsupported macOS key state: " + std::string(key));
  std::uint64_t flags = 0;
  for (const auto& name : held)
    if (auto m = modifier_info(detail::ascii_lower(name))) flags |= m->flag;
  if (code->shift) flags |= kFlagShift;
  return post_macos_key(code->code, down, flags);
}

support::Status KeyOutput::type_text(std::string_view text) {
  auto chars = detail::decode_utf8(text);
  if (!chars) return support::fail("could not create a CoreGraphics text event");
  std::vector<std::pair<std::uint8_t, std::uint8_t>> taps;
  bool all_known = true;
  for (char32_t c : *chars) {
    std::string key = c == '\t' ? "tab" : (c == '\n' || c == '\r') ? "enter" : c == ' ' ? "space" : detail::encode_utf8(c);
    auto usage = mac_hid_usage(key);
    if (!usage) {
      all_known = false;
      break;
    }
    taps.emplace_back(usage->shift ? 2 : 0, usage->usage);
  }
  if (all_known) {
    std::size_t delivered = hid().tap_keyboard_sequence(taps);
    if (delivered == taps.size()) return {};
    if (delivered > 0) return support::fail("Orbalune virtual keyboard stopped during text input");
  }
  // CoreGraphics events carrying the text, at most 20 UTF-16 units each (a pair is never
  // split): the system keeps only 20 units of an event's string.
  auto source = platform::cg::create_event_source(platform::cg::SourceState::HidSystem);
  if (!source) return support::fail("could not create a CoreGraphics keyboard source");
  std::vector<platform::cg::Event> events;
  std::u16string units = detail::to_utf16(*chars);
  for (std::size_t at = 0; at < units.size();) {
    std::size_t n = std::min(platform::cg::kMaxUnicodeUnits, units.size() - at);
    if (at + n < units.size() && units[at + n - 1] >= 0xD800 && units[at + n - 1] <= 0xDBFF) --n;
    std::u16string_view chunk(units.data() + at, n);
    for (bool down : {true, false}) {
      auto event = platform::cg::create_keyboard_event(source->get(), 0, down);
      if (!event) return support::fail("could not create a CoreGraphics text event");
      platform::cg::keyboard_set_unicode_string(*event, chunk);
      events.push_back(std::move(*event));
    }
    at += n;
  }
  for (const auto& e : events) (void)platform::cg::post(platform::cg::TapLocation::Hid, e);
  return {};
}

}  // namespace keyboard
