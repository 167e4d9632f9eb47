#include <glib.h>

#include <array>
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

// Names by key code; empty entries have none.
constexpr std::array<const char*, 127> kKeyNames = [] {
  std::array<const char*, 127> t{};
  const char* letters[] = {"a", "s", "d", "f", "h", "g", "z", "x", "c", "v"};
  for (int i = 0; i < 10; ++i) t[i] = letters[i];
  const char* row11[] = {"b", "q", "w", "e", "r", "y", "t"};
  for (int i = 0; i < 7; ++i) t[11 + i] = row11[i];
  const char* row18[] = {"1", "2", "3", "4", "6", "5", "=", "9", "7", "-", "8", "0"};
  for (int i = 0; i < 12; ++i) t[18 + i] = row18[i];
  const char* row30[] = {"]", "o", "u", "[", "i", "p"};
  for (int i = 0; i < 6; ++i) t[30 + i] = row30[i];
  t[36] = "enter";
  const char* row37[] = {"l", "j", "'", "k", ";", "\\", ",", "/", "n", "m", "."};
  for (int i = 0; i < 11; ++i) t[37 + i] = row37[i];
  t[48] = "tab";
  t[49] = "space";
  t[50] = "`";
  t[51] = "backspace";
  t[53] = "escape";
  t[65] = "numpad_decimal";
  t[67] = "numpad_multiply";
  t[69] = "numpad_add";
  t[71] = "numpad_clear";
  t[75] = "numpad_divide";
  t[76] = "numpad_enter";
  t[78] = "numpad_subtract";
  t[81] = "numpad_equal";
  const char* numpad[] = {"numpad_0", "numpad_1", "numpad_2", "numpad_3", "numpad_4", "numpad_5", "numpad_6", "numpad_7"};
  for (int i = 0; i < 8; ++i) t[82 + i] = numpad[i];
  t[91] = "numpad_8";
  t[92] = "numpad_9";
  const char* row96[] = {"f5", "f6", "f7", "f3", "f8", "f9"};
  for (int i = 0; i < 6; ++i) t[96 + i] = row96[i];
  t[103] = "f11";
  t[109] = "f10";
  t[111] = "f12";
  const char* row115[] = {"home", "pageup", "delete", "f4", "end", "f2", "pagedown", "f1"};
  for (int i = 0; i < 8; ++i) t[115 + i] = row115[i];
  const char* arrows[] = {"left", "right", "down", "up"};
  for (int i = 0; i < 4; ++i) t[123 + i] = arrows[i];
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
