#include <glib.h>

#include <array>
#include <initializer_list>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/hotkeys.h"
#include "platform/keymonitor.h"
#include "shortcut_recorder/shortcut_recorder.h"
#include "support/log.h"

namespace shortcut_recorder {

namespace km = platform::keymonitor;
using nlohmann::json;

namespace {

constexpr const char* kTag = "[shortcut_recorder] ";

using KeyTable = std::array<const char*, 127>;

// Puts the names in order from key code `first` on.
constexpr void put(KeyTable& t, std::size_t first, std::initializer_list<const char*> names) {
  for (const char* n : names) t[first++] = n;
}

// Names by key code; empty entries have none.
constexpr KeyTable kKeyNames = [] {
  KeyTable t{};
  put(t, 0, {"a", "s", "d", "f", "h", "g", "z", "x", "c", "v"});
  put(t, 11, {"b", "q", "w", "e", "r", "y", "t"});
  put(t, 18, {"1", "2", "3", "4", "6", "5", "=", "9", "7", "-", "8", "0"});
  put(t, 30, {"]", "o", "u", "[", "i", "p", "enter"});
  put(t, 37, {"l", "j", "'", "k", ";", "\\", ",", "/", "n", "m", ".", "tab", "space", "`", "backspace"});
  put(t, 53, {"escape"});
  put(t, 65, {"numpad_decimal"});
  put(t, 67, {"numpad_multiply"});
  put(t, 69, {"numpad_add"});
  put(t, 71, {"numpad_clear"});
  put(t, 75, {"numpad_divide", "numpad_enter"});
  put(t, 78, {"numpad_subtract"});
  put(t, 81, {"numpad_equal", "numpad_0", "numpad_1", "numpad_2", "numpad_3", "numpad_4", "numpad_5", "numpad_6",
              "numpad_7"});
  put(t, 91, {"numpad_8", "numpad_9"});
  put(t, 96, {"f5", "f6", "f7", "f3", "f8", "f9"});
  put(t, 103, {"f11"});
  put(t, 109, {"f10"});
  put(t, 111, {"f12"});
  put(t, 115, {"home", "pageup", "delete", "f4", "end", "f2", "pagedown", "f1", "left", "right", "down", "up"});
  return t;
}();

std::vector<std::string> modifier_names(std::uint64_t flags) {
  std::vector<std::string> out;
  if (flags & km::kCommandFlag) out.emplace_back("primary");
  if (flags & km::kControlFlag) out.emplace_back("control");
  if (flags & km::kOptionFlag) out.emplace_back("alt");
  if (flags & km::kShiftFlag) out.emplace_back("shift");
  return out;
}

// The list as the log line shows it: ["primary", "shift"].
std::string list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

// Full Unicode lower-casing; none for invalid UTF-8.
std::optional<std::string> lower_case(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  if (!lowered) return std::nullopt;
  std::string out(lowered);
  g_free(lowered);
  return out;
}

}  // namespace

struct ShortcutRecorder::Core : std::enable_shared_from_this<ShortcutRecorder::Core> {
  struct Installed {
    bool hotkeys_suspended = false;
    std::uint64_t hotkey_mode_token = 0;
    km::MonitorId monitor = 0;
  };

  explicit Core(std::shared_ptr<Window> w) : window(std::move(w)) {}

  std::shared_ptr<Window> window;
  mutable std::mutex mutex;  // guards `active`; never held while the platform is called
  std::optional<Installed> active;

  static void end(const Installed& r) {
    km::remove(r.monitor);
    if (r.hotkeys_suspended) platform::hotkeys::pop_mode(r.hotkey_mode_token);
  }

  void stop() {
    std::optional<Installed> taken;
    {
      std::lock_guard l(mutex);
      taken.swap(active);
    }
    if (taken) end(*taken);
  }

  // On the main thread.
  void install() {
    Installed r;
    if (auto token = platform::hotkeys::push_mode(platform::hotkeys::kAllDisabled)) {
      r.hotkeys_suspended = true;
      r.hotkey_mode_token = *token;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    auto monitor = km::install({km::kKeyDown, km::kFlagsChanged}, [weak](const km::KeyEvent& e) {
      auto core = weak.lock();
      return core ? core->on_event(e) : km::Verdict::pass;
    });
    if (!monitor) {
      support::log_line(kTag, "could not install the key monitor: " + support::escape(monitor.error()));
      if (r.hotkeys_suspended) platform::hotkeys::pop_mode(r.hotkey_mode_token);
      return;
    }
    r.monitor = *monitor;
    std::optional<Installed> previous;
    {
      std::lock_guard l(mutex);
      previous.swap(active);
      active = r;
    }
    if (previous) end(*previous);
  }

  // The monitor's handler, on the main thread.
  km::Verdict on_event(const km::KeyEvent& e) {
    std::vector<std::string> mods = modifier_names(e.flags);
    support::log_line(kTag, "event_type: " + std::to_string(e.type) + ", keycode: " + std::to_string(e.keycode) +
                                ", modifiers: " + list_text(mods));
    if (e.type == km::kKeyDown) {
      if (e.keycode == 53 && mods.empty()) {
        window->emit("shortcut-recording-cancelled", nullptr);
        stop();
        return km::Verdict::swallow;
      }
      std::optional<std::string> name = mac_keycode_to_name(e.keycode);
      if (!name && e.characters) name = lower_case(*e.characters);
      if (!name || name->empty()) return km::Verdict::pass;
      json keys = json::array();
      for (auto& m : mods) keys.push_back(std::move(m));
      keys.push_back(std::move(*name));
      window->emit("shortcut-recorded", keys);
      stop();
      return km::Verdict::swallow;
    }
    if (e.type == km::kFlagsChanged) {
      window->emit("shortcut-recording-modifiers", json(mods));
      return km::Verdict::pass;
    }
    return km::Verdict::pass;
  }
};

ShortcutRecorder::ShortcutRecorder(std::shared_ptr<Window> window) : core_(std::make_shared<Core>(std::move(window))) {}

ShortcutRecorder::~ShortcutRecorder() { core_->stop(); }

support::Status ShortcutRecorder::start_shortcut_recording() {
  core_->stop();
  std::weak_ptr<Core> weak = core_;
  auto asked = core_->window->run_on_main_thread([weak] {
    if (auto core = weak.lock()) core->install();
  });
  if (!asked) return support::fail("failed to start shortcut recorder on main thread: " + asked.error());
  return support::ok();
}

void ShortcutRecorder::stop_recording_internal() { core_->stop(); }

bool ShortcutRecorder::recording() const {
  std::lock_guard l(core_->mutex);
  return core_->active.has_value();
}

std::optional<std::string> mac_keycode_to_name(std::uint16_t code) {
  if (code >= kKeyNames.size() || !kKeyNames[code]) return std::nullopt;
  return std::string(kKeyNames[code]);
}

}  // namespace shortcut_recorder
