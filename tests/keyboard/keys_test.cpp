// The key vocabulary: hotkey normalisation, HID usages and reports, macOS key codes, and
// pressing hotkeys through the virtual keyboard or CoreGraphics events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keyboard/keys.h"
#include "keyboard/output.h"
#include "fixtures/keyboard_link.h"
#include "platform/journal.h"
#include "platform/sim.h"

using nlohmann::json;
using keyboard::HidUsage;
using keyboard::KeyboardReport;
using keyboard::MacKeycode;

namespace {

json keys(json list) { return json{{"type", "hotkey"}, {"keys", std::move(list)}}; }

// The CoreGraphics key events posted so far, as (type, keycode, flags).
std::vector<std::tuple<int, int, std::uint64_t>> posted_keys() {
  std::vector<std::tuple<int, int, std::uint64_t>> out;
  for (const auto& e : platform::journal_entries("cg.post"))
    out.emplace_back(e["type"].get<int>(), e["keycode"].get<int>(), e["flags"].get<std::uint64_t>());
  return out;
}

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
  }
  // The keys go through `kb` from now on.
  void use(const fixtures::RecordingKeyboard& kb) { out_ = std::make_shared<keyboard::KeyOutput>(kb.client()); }
  keyboard::KeyOutput& out() { return *out_; }

  std::shared_ptr<keyboard::KeyOutput> out_;
};

}  // namespace

TEST_F(Keys, NormalisationAcceptsAliasesCaseAndShiftedCharacters) {
  struct Case {
    json in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"Command", "Shift", "K"}, {"meta", "shift", "k"}},
      {{"primary", "!"}, {"primary", "shift", "1"}},
      {{"shift", "A"}, {"shift", "a"}},
      {{"arrowleft"}, {"left"}},
      {{"return"}, {"enter"}},
      {{"  esc  "}, {"escape"}},
      {{"win", "super", "cmd", "OPTION", "control", "F5"}, {"meta", "alt", "ctrl", "f5"}},
      {{"ctrl", "insert"}, {"ctrl", "insert"}},
      {{"fn", "~"}, {"fn", "shift", "`"}},
      {{"\"", "shift"}, {"shift", "'"}},
      {{"numpad_enter"}, {"numpad_enter"}},
      {{"/"}, {"/"}},
  };
  for (const auto& c : cases) {
    auto got = keyboard::normalized_hotkey_keys(keys(c.in));
    ASSERT_TRUE(got) << c.in.dump() << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.in.dump();
  }
}

TEST_F(Keys, NormalisationRefusals) {
  struct Case {
    json action;
    std::string error;
  };
  const Case cases[] = {
      {keys({"ctrl", "alt"}), "hotkey has no non-modifier key"},
      {keys({"a", "b"}), "a hotkey can contain only one non-modifier key"},
      {keys(json::array()), "hotkey must contain between 1 and 8 keys"},
      {keys({"a", "ctrl", "alt", "shift", "meta", "fn", "primary", "cmd", "win"}), "hotkey must contain between 1 and 8 keys"},
      {json{{"type", "hotkey"}}, "hotkey must contain between 1 and 8 keys"},
      {keys({""}), "hotkey contains an invalid key"},
      {keys({"   "}), "hotkey contains an invalid key"},
      {keys({5}), "hotkey contains an invalid key"},
      {keys({std::string(33, 'x')}), "hotkey contains an invalid key"},
      {keys({"Ctrl", "F13"}), "unsupported hotkey key: F13"},
      {keys({"\xC3\xA9"}), "unsupported hotkey key: \xC3\xA9"},
      {keys({"capslock"}), "unsupported hotkey key: capslock"},
      {keys({"pause"}), "unsupported hotkey key: pause"},
      {keys({"scrolllock"}), "unsupported hotkey key: scrolllock"},
      {keys({"contextmenu"}), "unsupported hotkey key: contextmenu"},
  };
  for (const auto& c : cases) {
    auto got = keyboard::normalized_hotkey_keys(c.action);
    ASSERT_FALSE(got) << c.action.dump();
    EXPECT_EQ(got.error(), c.error) << c.action.dump();
  }
}

TEST_F(Keys, UsagesReportsAndKeyCodes) {
  using U = std::optional<HidUsage>;
  EXPECT_EQ(keyboard::mac_hid_usage("a"), (U{{0x04, false}}));
  EXPECT_EQ(keyboard::mac_hid_usage("A"), (U{{0x04, true}}));
  EXPECT_EQ(keyboard::mac_hid_usage("0"), (U{{0x27, false}}));
  EXPECT_EQ(keyboard::mac_hid_usage("?"), (U{{0x38, true}}));
  EXPECT_EQ(keyboard::mac_hid_usage("`"), (U{{0x35, false}}));
  EXPECT_EQ(keyboard::mac_hid_usage(" F12 "), (U{{0x45, false}}));
  EXPECT_EQ(keyboard::mac_hid_usage("Numpad_0"), (U{{0x62, false}}));
  EXPECT_EQ(keyboard::mac_hid_usage("numpad_equal"), (U{{0x67, false}}));
  EXPECT_EQ(keyboard::mac_hid_usage("up"), (U{{0x52, false}}));
  EXPECT_EQ(keyboard::mac_hid_usage(""), U{});
  EXPECT_EQ(keyboard::mac_hid_usage("insert"), U{});
  EXPECT_EQ(keyboard::mac_hid_usage("\xC3\xA9"), U{});

  using R = std::optional<KeyboardReport>;
  EXPECT_EQ(keyboard::mac_hid_keyboard_report({"primary", "shift", "1"}), (R{{10, {0x1E}}}));
  EXPECT_EQ(keyboard::mac_hid_keyboard_report({"meta", "c"}), (R{{8, {6}}}));
  EXPECT_EQ(keyboard::mac_hid_keyboard_report({}), (R{{0, {}}}));
  EXPECT_EQ(keyboard::mac_hid_keyboard_report({"ctrl", "a", "a", "!"}), (R{{3, {0x04, 0x1E}}}));
  EXPECT_EQ(keyboard::mac_hid_keyboard_report({"fn", "a"}), R{});
  EXPECT_EQ(keyboard::mac_hid_keyboard_report({"a", "b", "c", "d", "e", "f"})->keys.size(), 6u);
  EXPECT_EQ(keyboard::mac_hid_keyboard_report({"a", "b", "c", "d", "e", "f", "g"}), R{});
  EXPECT_EQ(keyboard::mac_hid_keyboard_report({"ctrl", "insert"}), R{});

  using K = std::optional<MacKeycode>;
  EXPECT_EQ(keyboard::mac_keycode("a"), (K{{0x00, false}}));
  EXPECT_EQ(keyboard::mac_keycode("c"), (K{{0x08, false}}));
  EXPECT_EQ(keyboard::mac_keycode("`"), (K{{0x32, false}}));
  EXPECT_EQ(keyboard::mac_keycode("+"), (K{{0x18, true}}));
  EXPECT_EQ(keyboard::mac_keycode("numpad_8"), (K{{0x5B, false}}));
  EXPECT_EQ(keyboard::mac_keycode("f1"), (K{{0x7A, false}}));
  EXPECT_EQ(keyboard::mac_keycode("up"), (K{{0x7E, false}}));
  EXPECT_EQ(keyboard::mac_keycode("fn"), (K{{0x3F, false}}));
  EXPECT_EQ(keyboard::mac_keycode("A"), K{});
  EXPECT_EQ(keyboard::mac_keycode("Enter"), K{});
  EXPECT_EQ(keyboard::mac_keycode("!"), K{});
}

TEST_F(Keys, HotkeyTakesTheVirtualKeyboardWhenItWorks) {
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  ASSERT_TRUE(out().send_hotkey(keys({"primary", "c"})));
  EXPECT_EQ(keyboard.lines(), (std::vector<std::string>{R"({"keys":[6],"modifiers":8,"type":"keyboard"})",
                                                        R"({"keys":[],"modifiers":0,"type":"keyboard"})"}));
  EXPECT_TRUE(platform::journal_entries("cg.post").empty());
}

TEST_F(Keys, HotkeyFallsBackToCoreGraphicsEvents) {
  auto keyboard = fixtures::RecordingKeyboard::unavailable();
  use(keyboard);
  ASSERT_TRUE(out().send_hotkey(keys({"primary", "c"})));
  using P = std::vector<std::tuple<int, int, std::uint64_t>>;
  EXPECT_EQ(posted_keys(), (P{{10, 0x37, 0x100000}, {10, 0x08, 0x100000}, {11, 0x08, 0x100000}, {11, 0x37, 0}}));

  // Flags grow on the way down and shrink in reverse; "meta" and "primary" are one key.
  platform::journal_clear();
  ASSERT_TRUE(out().send_hotkey(keys({"ctrl", "meta", "primary", "+"})));
  EXPECT_EQ(posted_keys(), (P{{10, 0x3B, 0x40000},
                              {10, 0x37, 0x140000},
                              {10, 0x38, 0x160000},
                              {10, 0x18, 0x160000},
                              {11, 0x18, 0x160000},
                              {11, 0x38, 0x140000},
                              {11, 0x37, 0x40000},
                              {11, 0x3B, 0}}));
}

TEST_F(Keys, FnHotkeysAlwaysTakeCoreGraphicsEvents) {
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  ASSERT_TRUE(out().send_hotkey(keys({"fn", "f6"})));
  EXPECT_TRUE(keyboard.lines().empty());
  using P = std::vector<std::tuple<int, int, std::uint64_t>>;
  EXPECT_EQ(posted_keys(), (P{{10, 0x3F, 0x800000}, {10, 0x61, 0x800000}, {11, 0x61, 0x800000}, {11, 0x3F, 0}}));
}

TEST_F(Keys, HotkeyErrorsPostNothing) {
  for (bool helper : {true, false}) {
    auto keyboard = helper ? fixtures::RecordingKeyboard() : fixtures::RecordingKeyboard::unavailable();
    use(keyboard);
    auto insert = out().send_hotkey(keys({"ctrl", "insert"}));
    ASSERT_FALSE(insert);
    EXPECT_EQ(insert.error(), "unsupported macOS key: insert");
    EXPECT_EQ(out().send_hotkey(keys({"printscreen"})).error(), "unsupported macOS key: printscreen");
    EXPECT_EQ(out().send_hotkey(keys({"a", "b"})).error(), "a hotkey can contain only one non-modifier key");
    EXPECT_TRUE(keyboard.lines().empty());
  }
  auto keyboard = fixtures::RecordingKeyboard::unavailable();
  use(keyboard);
  platform::sim_fail("cg.event_source_create", "no source", 1);
  EXPECT_EQ(out().send_hotkey(keys({"a"})).error(), "could not create a CoreGraphics event source");
  // ctrl+shift+a makes six events; a creation failure at any of them posts nothing.
  for (unsigned at = 0; at < 6; ++at) {
    platform::sim_fail("cg.keyboard_event_create", "no event", 1, at);
    EXPECT_EQ(out().send_hotkey(keys({"ctrl", "A"})).error(), "could not create a CoreGraphics keyboard event")
        << "failing event " << at;
  }
  EXPECT_TRUE(platform::journal_entries("cg.post").empty());
  ASSERT_TRUE(out().send_hotkey(keys({"ctrl", "A"})));
  EXPECT_EQ(posted_keys().size(), 6u);
}

TEST_F(Keys, PostOneKey) {
  ASSERT_TRUE(keyboard::post_macos_key(0x3F, true, 0x800000));
  EXPECT_EQ(platform::journal_entries("cg.post").at(0).dump(),
            R"({"api":"cg.post","fields":{},"flags":8388608,"keycode":63,"tap":"hid","type":10})");
  platform::sim_fail("cg.keyboard_event_create", "no", 1);
  EXPECT_EQ(keyboard::post_macos_key(1, false, 0).error(), "could not create a CoreGraphics keyboard event");
  platform::sim_fail("cg.event_source_create", "no", 1);
  EXPECT_EQ(keyboard::post_macos_key(1, false, 0).error(), "could not create a CoreGraphics event source");
}
