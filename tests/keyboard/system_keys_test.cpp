// The system keys, each by its first way and its fallback, the pauses, and the trackpad's
// gesture queue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "keyboard/output.h"
#include "keyboard/system_keys.h"
#include "fixtures/common.h"
#include "fixtures/keyboard_link.h"
#include "keyboard/report_line.h"
#include "platform/journal.h"
#include "platform/sim.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string consumer(int usage) { return json{{"type", "consumer"}, {"usage", usage}}.dump(); }
using keyboard_test_lines::report;

// Journal entries without the pointer location of system-defined events, as compact lines.
std::vector<std::string> effects() {
  std::vector<std::string> out;
  for (auto e : platform::journal_entries()) {
    e.erase("x");
    e.erase("y");
    out.push_back(e.dump());
  }
  return out;
}

std::string key_post(int type, int keycode, std::uint64_t flags) {
  return json{{"api", "cg.post"}, {"tap", "hid"}, {"type", type}, {"keycode", keycode}, {"flags", flags},
              {"fields", json::object()}}
      .dump();
}
std::string aux_post(std::int64_t data1) {
  return json{{"api", "cg.post"}, {"tap", "hid"}, {"type", 14}, {"flags", 0}, {"subtype", 8}, {"data1", data1},
              {"data2", -1}, {"fields", json::object()}}
      .dump();
}

class SystemKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
    use(fixtures::RecordingKeyboard::unavailable());
  }
  void TearDown() override {
    if (gestures_) gestures_->stop();
  }
  // The keys go through `kb` from now on, their pauses recorded instead of slept.
  void use(const fixtures::RecordingKeyboard& kb) {
    if (gestures_) gestures_->stop();
    gestures_.reset();
    out_ = std::make_shared<keyboard::KeyOutput>(kb.client(), [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(d.count());
      platform::journal("test.pause", {{"ms", d.count()}});
    });
  }
  keyboard::KeyOutput& out() { return *out_; }
  keyboard::GestureQueue& gestures() {
    if (!gestures_) gestures_ = std::make_unique<keyboard::GestureQueue>(out_);
    return *gestures_;
  }

  std::shared_ptr<keyboard::KeyOutput> out_;
  std::unique_ptr<keyboard::GestureQueue> gestures_;
  std::mutex mutex_;
  std::vector<long> pauses_;
};

}  // namespace

TEST_F(SystemKeys, ConsumerKeysWithTheHelper) {
  const std::pair<const char*, int> cases[] = {
      {"system_volume_up", 0xE9},        {"system_volume_down", 0xEA},     {"system_volume_mute", 0xE2},
      {"system_brightness_up", 0x6F},    {"system_brightness_down", 0x70}, {"system_media_play_pause", 0xCD},
      {"system_media_next", 0xB5},       {"system_media_previous", 0xB6},
  };
  for (auto [key, usage] : cases) {
    fixtures::RecordingKeyboard keyboard;
    use(keyboard);
    ASSERT_TRUE(out().system_key(key)) << key;
    EXPECT_EQ(keyboard.lines(), (std::vector<std::string>{consumer(usage), consumer(0)})) << key;
  }
  EXPECT_TRUE(platform::journal_entries().empty());
}

TEST_F(SystemKeys, VolumeAndBrightnessFallBackToAuxiliaryKeys) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"system_volume_up", 0}, {"system_volume_down", 1}, {"system_volume_mute", 7},
      {"system_brightness_up", 2}, {"system_brightness_down", 3}};
  for (auto [key, aux] : cases) {
    // The helper takes the usage but not its release: the fallback still runs.
    fixtures::RecordingKeyboard keyboard(1);
    use(keyboard);
    platform::journal_clear();
    ASSERT_TRUE(out().system_key(key)) << key;
    EXPECT_EQ(effects(), (std::vector<std::string>{aux_post(aux * 65536 + 0x0A00), aux_post(aux * 65536 + 0x0B00)}))
        << key;
  }
  auto keyboard = fixtures::RecordingKeyboard::unavailable();
  use(keyboard);
  platform::journal_clear();
  platform::sim_fail("appkit.event_create", "no", 1);
  EXPECT_EQ(out().system_key("system_volume_up").error(),
            "could not create a macOS auxiliary key event");
  platform::sim_fail("appkit.cg_event", "no", 1, 1);
  EXPECT_EQ(keyboard::post_macos_auxiliary_key(0).error(), "could not bridge the macOS auxiliary key event");
  EXPECT_EQ(effects(), (std::vector<std::string>{aux_post(0x0A00)})) << "the press went before the release failed";
}

TEST_F(SystemKeys, MediaKeysFallBackToTheMediaCommand) {
  auto keyboard = fixtures::RecordingKeyboard::unavailable();
  use(keyboard);
  const std::pair<const char*, const char*> cases[] = {
      {"system_media_play_pause", "play_pause"}, {"system_media_next", "next"}, {"system_media_previous", "previous"}};
  for (auto [key, word] : cases) {
    EXPECT_EQ(out().system_key(key).error(), std::string("media command was not handled: ") + word);
  }
  std::vector<std::string> asked;
  bool accept = false;
  out().set_media_command([&](std::string_view w) {
    asked.emplace_back(w);
    return accept;
  });
  EXPECT_EQ(out().system_key("system_media_next").error(), "media command was not handled: next");
  accept = true;
  for (auto [key, word] : cases) EXPECT_TRUE(out().system_key(key)) << key;
  EXPECT_EQ(asked, (std::vector<std::string>{"next", "play_pause", "next", "previous"}));
}

TEST_F(SystemKeys, HotkeyKeysAndTheirFallbacks) {
  {
    fixtures::RecordingKeyboard keyboard;
    use(keyboard);
    for (const char* key : {"system_spotlight", "system_lock_screen", "system_mission_control", "system_space_left",
                            "system_space_right", "system_focus"})
      ASSERT_TRUE(out().system_key(key)) << key;
    EXPECT_EQ(keyboard.lines(), (std::vector<std::string>{report(8, {0x2C}), report(0, {}), report(9, {0x14}),
                                                          report(0, {}), report(1, {0x52}), report(0, {}),
                                                          report(1, {0x50}), report(0, {}), report(1, {0x4F}),
                                                          report(0, {}), report(0, {0x3F}), report(0, {})}));
    EXPECT_TRUE(platform::journal_entries().empty());
  }
  // No helper, but CoreGraphics events work: the hotkeys go as events; no fallback runs.
  auto keyboard = fixtures::RecordingKeyboard::unavailable();
  use(keyboard);
  ASSERT_TRUE(out().system_key("system_space_right"));
  EXPECT_EQ(effects(), (std::vector<std::string>{key_post(10, 0x3B, 0x40000), key_post(10, 0x7C, 0x40000),
                                                 key_post(11, 0x7C, 0x40000), key_post(11, 0x3B, 0)}));
  EXPECT_TRUE(pauses_.empty());

  // The hotkey fails (its first event cannot be made): the workspace shortcut, 16 ms apart.
  platform::journal_clear();
  platform::sim_fail("cg.keyboard_event_create", "no", 1);
  ASSERT_TRUE(out().system_key("system_space_left"));
  EXPECT_EQ(effects(),
            (std::vector<std::string>{key_post(10, 0x3B, 0x40000), R"({"api":"test.pause","ms":16})",
                                      key_post(10, 0x7B, 0x40000), R"({"api":"test.pause","ms":16})",
                                      key_post(11, 0x7B, 0x40000), R"({"api":"test.pause","ms":16})",
                                      key_post(11, 0x3B, 0)}));

  // Mission Control opens the application; its outcome is the answer.
  platform::journal_clear();
  platform::sim_fail("cg.keyboard_event_create", "no", 1);
  ASSERT_TRUE(out().system_key("system_mission_control"));
  EXPECT_EQ(effects(), (std::vector<std::string>{
                           R"({"api":"process.run","args":["-a","Mission Control"],"program":"/usr/bin/open"})"}));
  platform::sim_set("programs", {{"/usr/bin/open", {{"exit", 1}}}});
  platform::sim_fail("cg.keyboard_event_create", "no", 1);
  EXPECT_EQ(out().system_key("system_mission_control").error(),
            "Mission Control exited with exit status: 1");
  platform::sim_fail("cg.keyboard_event_create", "no", 1);
  platform::sim_fail("process.run", "No such file or directory", 1);
  EXPECT_EQ(out().system_key("system_mission_control").error(),
            "could not open Mission Control: No such file or directory");

  // Spotlight and lock have no fallback: the hotkey's error is the answer.
  platform::sim_fail("cg.event_source_create", "no", 1);
  EXPECT_EQ(out().system_key("system_spotlight").error(),
            "could not create a CoreGraphics event source");
}

TEST_F(SystemKeys, FocusFallsBackToTheDoNotDisturbHidEvent) {
  auto keyboard = fixtures::RecordingKeyboard::unavailable();
  use(keyboard);
  ASSERT_TRUE(out().system_key("system_focus"));
  EXPECT_EQ(effects(), (std::vector<std::string>{key_post(10, 0x61, 0), key_post(11, 0x61, 0)}));

  platform::journal_clear();
  platform::sim_fail("cg.keyboard_event_create", "no", 1);
  ASSERT_TRUE(out().system_key("system_focus"));
  EXPECT_EQ(effects(), (std::vector<std::string>{R"({"api":"iokit.dispatch","down":true,"usage":155,"usagePage":1})",
                                                 R"({"api":"iokit.dispatch","down":false,"usage":155,"usagePage":1})"}));

  const std::tuple<const char*, unsigned, const char*> failures[] = {
      {"iokit.open", 0, "macOS IOKit is unavailable"},
      {"iokit.lookup", 0, "macOS HID event dispatch is unavailable"},
      {"iokit.client_create", 0, "could not create a macOS HID event client"},
      {"iokit.event_create", 0, "could not create a macOS HID keyboard event"},
      {"iokit.event_create", 1, "could not create a macOS HID keyboard event"},
  };
  for (auto [api, after, error] : failures) {
    platform::journal_clear();
    platform::sim_fail("cg.keyboard_event_create", "no", 1);
    platform::sim_fail(api, "failed", 1, after);
    EXPECT_EQ(out().system_key("system_focus").error(), error) << api;
    EXPECT_EQ(platform::journal_entries("iokit.dispatch").size(), after) << "a down event already sent stays sent";
  }
}

TEST_F(SystemKeys, DictationPressesFnTwice) {
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  ASSERT_TRUE(out().system_key("system_dictation"));
  EXPECT_TRUE(keyboard.lines().empty()) << "fn has no report";
  EXPECT_EQ(effects(), (std::vector<std::string>{key_post(10, 0x3F, 0x800000), key_post(11, 0x3F, 0x800000),
                                                 R"({"api":"test.pause","ms":65})", key_post(10, 0x3F, 0x800000),
                                                 key_post(11, 0x3F, 0x800000)}));
  platform::journal_clear();
  platform::sim_fail("cg.keyboard_event_create", "no", 1, 2);
  EXPECT_EQ(out().system_key("system_dictation").error(),
            "could not create a CoreGraphics keyboard event");
  EXPECT_EQ(platform::journal_entries("cg.post").size(), 2u) << "the first failure stops the sequence";
}

TEST_F(SystemKeys, UnknownSystemKeys) {
  EXPECT_EQ(out().system_key("system_teleport").error(),
            "unsupported macOS system key: system_teleport");
  EXPECT_EQ(gestures().queue("space_left").error(), "unsupported trackpad system key");
  EXPECT_EQ(gestures().queue("system_focus").error(), "unsupported trackpad system key");
}

TEST_F(SystemKeys, GestureQueueHoldsTwoBehindTheRunningKey) {
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  keyboard.close_gate();
  ASSERT_TRUE(gestures().queue("system_space_left"));
  ASSERT_TRUE(keyboard.wait_blocked()) << "the worker is busy with the first key";
  ASSERT_TRUE(gestures().queue("system_space_right"));
  ASSERT_TRUE(gestures().queue("system_space_left"));
  auto third = gestures().queue("system_space_right");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "trackpad system-key worker unavailable");
  keyboard.open_gate();
  EXPECT_EQ(keyboard.wait_for_lines(6),
            (std::vector<std::string>{report(1, {0x50}), report(0, {}), report(1, {0x4F}), report(0, {}),
                                      report(1, {0x50}), report(0, {})}));
}

TEST_F(SystemKeys, GestureFailuresAreLogged) {
  fixtures::LogCapture log;
  auto keyboard = fixtures::RecordingKeyboard::unavailable();
  use(keyboard);
  platform::sim_fail("cg.event_source_create", "no", 0);
  ASSERT_TRUE(gestures().queue("system_space_right"));
  EXPECT_TRUE(log.wait_contains(
      "[brisquell] trackpad system gesture failed: could not create a CoreGraphics event source"));
}
