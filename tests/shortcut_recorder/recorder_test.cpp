// The shortcut recorder on the simulated key monitor and hot-key mode, with a window that
// runs main-thread work at once and records the events it is sent.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/common.h"
#include "platform/journal.h"
#include "platform/keymonitor.h"
#include "platform/sim.h"
#include "shortcut_recorder/shortcut_recorder.h"

namespace {

using nlohmann::json;
namespace km = platform::keymonitor;
using shortcut_recorder::mac_keycode_to_name;

class FakeWindow final : public shortcut_recorder::Window {
 public:
  std::optional<std::string> refuse;  // the framework's error, when set
  std::vector<std::pair<std::string, json>> events;

  support::Status run_on_main_thread(std::function<void()> task) override {
    if (refuse) return support::fail(*refuse);
    task();
    return support::ok();
  }
  void emit(std::string_view event, const json& payload) override { events.emplace_back(std::string(event), payload); }
};

TEST(KeycodeNames, Table) {
  const std::pair<std::uint16_t, const char*> named[] = {
      {0, "a"},       {9, "v"},        {11, "b"},       {17, "t"},        {18, "1"},          {22, "6"},
      {23, "5"},      {24, "="},       {27, "-"},       {29, "0"},        {30, "]"},          {33, "["},
      {35, "p"},      {36, "enter"},   {37, "l"},       {39, "'"},        {41, ";"},          {42, "\\"},
      {43, ","},      {44, "/"},       {47, "."},       {48, "tab"},      {49, "space"},      {50, "`"},
      {51, "backspace"}, {53, "escape"}, {65, "numpad_decimal"}, {67, "numpad_multiply"}, {69, "numpad_add"},
      {71, "numpad_clear"}, {75, "numpad_divide"}, {76, "numpad_enter"}, {78, "numpad_subtract"},
      {81, "numpad_equal"}, {82, "numpad_0"}, {89, "numpad_7"}, {91, "numpad_8"}, {92, "numpad_9"},
      {96, "f5"},     {97, "f6"},      {98, "f7"},      {99, "f3"},       {100, "f8"},        {101, "f9"},
      {103, "f11"},   {109, "f10"},    {111, "f12"},    {115, "home"},    {116, "pageup"},    {117, "delete"},
      {118, "f4"},    {119, "end"},    {120, "f2"},     {121, "pagedown"}, {122, "f1"},       {123, "left"},
      {124, "right"}, {125, "down"},   {126, "up"},
  };
  for (auto [code, name] : named) EXPECT_EQ(mac_keycode_to_name(code), name) << code;
  const std::uint16_t unnamed[] = {10, 52, 54, 60, 64, 66, 68, 70, 72, 74, 77, 79, 80, 90, 93, 95,
                                   102, 104, 105, 108, 110, 112, 114, 127, 200, 65535};
  for (auto code : unnamed) EXPECT_EQ(mac_keycode_to_name(code), std::nullopt) << code;
  int count = 0;
  for (int code = 0; code < 127; ++code) count += mac_keycode_to_name(static_cast<std::uint16_t>(code)).has_value();
  EXPECT_EQ(count, 91);
}

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
    window_ = std::make_shared<FakeWindow>();
    recorder_.emplace(window_);
  }
  void TearDown() override {
    recorder_.reset();
    EXPECT_EQ(km::installed_count(), 0u) << "no monitor outlives its recorder";
  }

  static km::Verdict key(std::uint16_t code, std::uint64_t flags = 0, std::optional<std::string> chars = std::nullopt) {
    return km::deliver({km::kKeyDown, flags, code, std::move(chars)});
  }
  static km::Verdict flags(std::uint64_t f, std::uint16_t code = 55) { return km::deliver({km::kFlagsChanged, f, code, {}}); }
  static std::size_t count(const char* api) { return platform::journal_entries(api).size(); }

  std::shared_ptr<FakeWindow> window_;
  std::optional<shortcut_recorder::ShortcutRecorder> recorder_;
  fixtures::LogCapture log_;
};

TEST_F(Recorder, CommandShiftKGivesThreeEventsAndOnePop) {
  ASSERT_TRUE(recorder_->start_shortcut_recording());
  EXPECT_EQ(platform::journal_entries("keymonitor.install").at(0), (json{{"api", "keymonitor.install"}, {"mask", {10, 12}}}));
  EXPECT_EQ(platform::journal_entries("hotkeys.push_mode").at(0), (json{{"api", "hotkeys.push_mode"}, {"mode", "all_disabled"}}));

  EXPECT_EQ(flags(km::kCommandFlag), km::Verdict::pass);
  EXPECT_EQ(flags(km::kCommandFlag | km::kShiftFlag, 56), km::Verdict::pass);
  EXPECT_EQ(key(40, km::kCommandFlag | km::kShiftFlag, "K"), km::Verdict::swallow);
  const std::vector<std::pair<std::string, json>> expected{
      {"shortcut-recording-modifiers", json{"primary"}},
      {"shortcut-recording-modifiers", json{"primary", "shift"}},
      {"shortcut-recorded", json{"primary", "shift", "k"}},
  };
  EXPECT_EQ(window_->events, expected);
  EXPECT_FALSE(recorder_->recording());
  EXPECT_EQ(count("keymonitor.remove"), 1u);
  ASSERT_EQ(count("hotkeys.pop_mode"), 1u);
  EXPECT_EQ(km::installed_count(), 0u);
  // After the recording nothing is watched any more.
  EXPECT_EQ(key(40, km::kCommandFlag), km::Verdict::pass);
  EXPECT_EQ(window_->events.size(), 3u);
  EXPECT_TRUE(log_.contains("[shortcut_recorder] event_type: 10, keycode: 40, modifiers: [\"primary\", \"shift\"]"));
  EXPECT_TRUE(log_.contains("[shortcut_recorder] event_type: 12, keycode: 55, modifiers: [\"primary\"]"));
}

TEST_F(Recorder, EscapeAloneCancelsAndWithControlIsRecorded) {
  ASSERT_TRUE(recorder_->start_shortcut_recording());
  EXPECT_EQ(key(53), km::Verdict::swallow);
  ASSERT_EQ(window_->events.size(), 1u);
  EXPECT_EQ(window_->events[0], (std::pair<std::string, json>{"shortcut-recording-cancelled", nullptr}));
  EXPECT_FALSE(recorder_->recording());
  EXPECT_EQ(count("hotkeys.pop_mode"), 1u);

  ASSERT_TRUE(recorder_->start_shortcut_recording());
  EXPECT_EQ(key(53, km::kControlFlag), km::Verdict::swallow);
  ASSERT_EQ(window_->events.size(), 2u);
  EXPECT_EQ(window_->events[1], (std::pair<std::string, json>{"shortcut-recorded", json{"control", "escape"}}));
  EXPECT_EQ(count("hotkeys.pop_mode"), 2u);
}

TEST_F(Recorder, UnnamedKeysUseTheirCharactersLowerCasedOrPass) {
  ASSERT_TRUE(recorder_->start_shortcut_recording());
  // No characters (or empty ones): the key passes and the recording goes on.
  EXPECT_EQ(key(105), km::Verdict::pass);
  EXPECT_EQ(key(105, 0, ""), km::Verdict::pass);
  EXPECT_TRUE(recorder_->recording());
  EXPECT_TRUE(window_->events.empty());
  // F13 with characters; lower-casing is full Unicode, not ASCII only. Caps lock and fn are
  // not reported as modifiers.
  EXPECT_EQ(key(105, 0x10000 | 0x800000, "ÄF13"), km::Verdict::swallow);
  ASSERT_EQ(window_->events.size(), 1u);
  EXPECT_EQ(window_->events[0], (std::pair<std::string, json>{"shortcut-recorded", json{"äf13"}}));
}

TEST_F(Recorder, StartingTwiceLeavesOneMonitorAndStoppingIdleDoesNothing) {
  recorder_->stop_recording_internal();
  EXPECT_EQ(count("keymonitor.remove"), 0u);
  EXPECT_EQ(count("hotkeys.pop_mode"), 0u);

  ASSERT_TRUE(recorder_->start_shortcut_recording());
  ASSERT_TRUE(recorder_->start_shortcut_recording());
  EXPECT_EQ(km::installed_count(), 1u);
  EXPECT_EQ(count("hotkeys.push_mode") - count("hotkeys.pop_mode"), 1u) << "hot keys suspended once";
  // The one monitor answers once.
  EXPECT_EQ(flags(km::kOptionFlag), km::Verdict::pass);
  EXPECT_EQ(window_->events.size(), 1u);
  EXPECT_EQ(window_->events[0].second, json{"alt"});

  recorder_->stop_recording_internal();
  EXPECT_EQ(km::installed_count(), 0u);
  EXPECT_EQ(count("hotkeys.push_mode"), count("hotkeys.pop_mode"));
  recorder_->stop_recording_internal();
  EXPECT_EQ(count("keymonitor.remove"), 2u);
}

TEST_F(Recorder, FailedInstallRestoresTheHotKeysAndSendsNothing) {
  platform::sim_fail("keymonitor.install", "no monitor", 1);
  ASSERT_TRUE(recorder_->start_shortcut_recording());
  EXPECT_FALSE(recorder_->recording());
  EXPECT_EQ(count("hotkeys.push_mode"), 1u);
  EXPECT_EQ(count("hotkeys.pop_mode"), 1u);
  EXPECT_EQ(key(40, km::kCommandFlag, "k"), km::Verdict::pass);
  EXPECT_TRUE(window_->events.empty());
}

TEST_F(Recorder, WithoutAHotKeyTokenNothingIsPoppedAndTheRecordingStillWorks) {
  platform::sim_fail("hotkeys.push_mode", "unavailable", 1);
  ASSERT_TRUE(recorder_->start_shortcut_recording());
  EXPECT_EQ(key(0, km::kCommandFlag, "a"), km::Verdict::swallow);
  EXPECT_EQ(window_->events.at(0).second, (json{"primary", "a"}));
  EXPECT_EQ(count("hotkeys.pop_mode"), 0u);
}

TEST_F(Recorder, MainThreadRefusalIsTheError) {
  window_->refuse = "event loop closed";
  auto r = recorder_->start_shortcut_recording();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to start shortcut recorder on main thread: event loop closed");
  EXPECT_EQ(km::installed_count(), 0u);
}

}  // namespace
