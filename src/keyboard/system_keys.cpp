// System keys (volume, brightness, media, Spotlight, lock, Mission Control, spaces, Focus,
// dictation), each by its own road with its fallback, and the queue of the trackpad's
// space-switching gestures.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "keyboard/keys.h"
#include "keyboard/modifiers.h"
#include "keyboard/output.h"
#include "keyboard/system_keys.h"
#include "platform/appkit.h"
#include "platform/cg.h"
#include "platform/iokit.h"
#include "platform/process.h"
#include "support/log.h"

namespace keyboard {
namespace {

constexpr const char* kTag = "[brisquell] ";
constexpr std::size_t kGestureCapacity = 2;
constexpr std::chrono::milliseconds kShortcutGap{16};
constexpr std::chrono::milliseconds kDictationGap{65};

constexpr std::string_view kSystemKeys[] = {
    "system_volume_up",       "system_volume_down",     "system_volume_mute",   "system_brightness_up",
    "system_brightness_down", "system_media_play_pause", "system_media_next",   "system_media_previous",
    "system_spotlight",       "system_lock_screen",     "system_mission_control", "system_space_left",
    "system_space_right",     "system_focus",           "system_dictation"};

support::Status open_mission_control() {
  const std::vector<std::string> args = {"-a", "Mission Control"};
  auto outcome = platform::process::run("/usr/bin/open", args);
  if (!outcome) return support::fail("could not open Mission Control: " + outcome.error());
  if (!outcome->success()) return support::fail("Mission Control exited with " + platform::process::status_text(*outcome));
  return {};
}

// Do-not-disturb through the system's HID event service: the key down, then up.
support::Status dispatch_do_not_disturb() {
  auto library = platform::iokit::open();
  if (!library) return support::fail("macOS IOKit is unavailable");
  if (!platform::iokit::lookup(**library)) return support::fail("macOS HID event dispatch is unavailable");
  auto client = platform::iokit::client_create(**library);
  if (!client) return support::fail("could not create a macOS HID event client");
  for (bool down : {true, false}) {
    auto event = platform::iokit::create_keyboard_event(**library, 1, 0x9B, down);
    if (!event) return support::fail("could not create a macOS HID keyboard event");
    platform::iokit::dispatch(**client, *event);
  }
  return {};
}

}  // namespace

KeyOutput::KeyOutput(std::shared_ptr<virtual_hid::SharedKeyboardClient> hid, Sleeper sleeper)
    : hid_(std::move(hid)), sleeper_(std::move(sleeper)) {}

void KeyOutput::pause(std::chrono::milliseconds duration) const {
  if (sleeper_) {
    sleeper_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void KeyOutput::set_media_command(MediaCommand command) {
  std::lock_guard lock(media_mutex_);
  media_command_ = std::move(command);
}

support::Status KeyOutput::hotkey(std::initializer_list<const char*> keys) {
  nlohmann::json list = nlohmann::json::array();
  for (const char* k : keys) list.push_back(k);
  return send_hotkey(nlohmann::json{{"keys", std::move(list)}});
}

// Volume and brightness: the consumer usage, else the auxiliary key.
support::Status KeyOutput::consumer_or_auxiliary(std::uint16_t usage, std::uint16_t auxiliary) {
  if (hid().tap_consumer_usage(usage)) return {};
  return post_macos_auxiliary_key(auxiliary);
}

// Media keys: the consumer usage, else the media command of the media feature.
support::Status KeyOutput::consumer_or_media_command(std::uint16_t usage, std::string_view word) {
  if (hid().tap_consumer_usage(usage)) return {};
  MediaCommand command;
  {
    std::lock_guard lock(media_mutex_);
    command = media_command_;
  }
  if (command && command(word)) return {};
  return support::fail("media command was not handled: " + std::string(word));
}

support::Status KeyOutput::dictation() {
  for (int round = 0; round < 2; ++round) {
    if (round == 1) pause(kDictationGap);
    for (bool down : {true, false})
      if (auto done = post_macos_key(0x3F, down, kFlagSecondaryFn); !done) return done;
  }
  return {};
}

bool is_system_key_name(std::string_view key) {
  return std::find(std::begin(kSystemKeys), std::end(kSystemKeys), key) != std::end(kSystemKeys);
}

support::Status post_macos_auxiliary_key(std::uint16_t key) {
  for (std::int64_t phase : {0x0A00, 0x0B00}) {
    auto event = platform::appkit::create_system_defined_event(0, 8, std::int64_t{key} * 65536 + phase, -1);
    if (!event) return support::fail("could not create a macOS auxiliary key event");
    auto cg_event = platform::appkit::cg_event(*event);
    if (!cg_event) return support::fail("could not bridge the macOS auxiliary key event");
    (void)platform::cg::post(platform::cg::TapLocation::Hid, *cg_event);
  }
  return {};
}

support::Status KeyOutput::workspace_shortcut(std::uint16_t arrow_keycode) {
  auto source = platform::cg::create_event_source(platform::cg::SourceState::HidSystem);
  if (!source) return support::fail("could not create a CoreGraphics event source");
  struct Step {
    std::uint16_t code;
    bool down;
    std::uint64_t flags;
  };
  const Step steps[] = {{0x3B, true, kFlagControl},
                        {arrow_keycode, true, kFlagControl},
                        {arrow_keycode, false, kFlagControl},
                        {0x3B, false, 0}};
  std::vector<platform::cg::Event> events;
  for (const auto& s : steps) {
    auto event = platform::cg::create_keyboard_event(source->get(), s.code, s.down);
    if (!event) return support::fail("could not create a CoreGraphics keyboard event");
    platform::cg::set_flags(*event, s.flags);
    events.push_back(std::move(*event));
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    (void)platform::cg::post(platform::cg::TapLocation::Hid, events[i]);
    if (i + 1 < events.size()) pause(kShortcutGap);
  }
  return {};
}

support::Status KeyOutput::system_key(std::string_view key) {
  if (key == "system_volume_up") return consumer_or_auxiliary(0xE9, 0);
  if (key == "system_volume_down") return consumer_or_auxiliary(0xEA, 1);
  if (key == "system_volume_mute") return consumer_or_auxiliary(0xE2, 7);
  if (key == "system_brightness_up") return consumer_or_auxiliary(0x6F, 2);
  if (key == "system_brightness_down") return consumer_or_auxiliary(0x70, 3);
  if (key == "system_media_play_pause") return consumer_or_media_command(0xCD, "play_pause");
  if (key == "system_media_next") return consumer_or_media_command(0xB5, "next");
  if (key == "system_media_previous") return consumer_or_media_command(0xB6, "previous");
  if (key == "system_spotlight") return hotkey({"primary", "space"});
  if (key == "system_lock_screen") return hotkey({"primary", "ctrl", "q"});
  if (key == "system_mission_control") {
    if (hotkey({"ctrl", "up"})) return {};
    return open_mission_control();
  }
  if (key == "system_space_left") {
    if (hotkey({"ctrl", "left"})) return {};
    return workspace_shortcut(0x7B);
  }
  if (key == "system_space_right") {
    if (hotkey({"ctrl", "right"})) return {};
    return workspace_shortcut(0x7C);
  }
  if (key == "system_focus") {
    if (hotkey({"f6"})) return {};
    return dispatch_do_not_disturb();
  }
  if (key == "system_dictation") return dictation();
  return support::fail("unsupported macOS system key: " + std::string(key));
}

GestureQueue::GestureQueue(std::shared_ptr<KeyOutput> out)
    : worker_("orbalune-system-gesture",
              [out = std::move(out)](std::string& name) {
                if (auto done = out->system_key(name); !done)
                  support::log_line(kTag, "trackpad system gesture failed: " + support::escape(done.error()));
              },
              kGestureCapacity) {}

support::Status GestureQueue::queue(std::string_view key) {
  if (key != "system_space_left" && key != "system_space_right") return support::fail("unsupported trackpad system key");
  switch (worker_.push(std::string(key))) {
    case support::LazyWorker<std::string>::Push::queued:
      return {};
    case support::LazyWorker<std::string>::Push::no_thread:
      return support::fail("could not start trackpad system-gesture worker");
    default:
      return support::fail("trackpad system-key worker unavailable");
  }
}

}  // namespace keyboard
