// The remote keyboard: message checks, the worker's key states, held keys per device, reset,
// and typed text through the virtual keyboard or CoreGraphics events.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "keyboard/keys.h"
#include "keyboard/output.h"
#include "keyboard/remote.h"
#include "keyboard/system_keys.h"
#include "fixtures/common.h"
#include "fixtures/keyboard_link.h"
#include "keyboard/report_line.h"
#include "platform/journal.h"
#include "platform/sim.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using keyboard_test_lines::report;

std::vector<json> wait_for_posts(std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto posts = platform::journal_entries("cg.post");
  while (posts.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    posts = platform::journal_entries("cg.post");
  }
  return posts;
}

using fixtures::threads_named;

class RemoteKeyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
    use(fixtures::RecordingKeyboard::unavailable());
  }
  // A new remote keyboard whose keys go through `kb` (the one before it is stopped).
  void use(const fixtures::RecordingKeyboard& kb) {
    remote_.reset();
    out_ = std::make_shared<keyboard::KeyOutput>(kb.client());
    remote_ = std::make_unique<keyboard::RemoteKeyboard>(out_);
  }
  keyboard::KeyOutput& out() { return *out_; }
  keyboard::RemoteKeyboard& remote() { return *remote_; }
  void send(std::string_view token, const json& message) {
    auto queued = remote().handle(token, message);
    ASSERT_TRUE(queued) << message.dump() << ": " << queued.error();
  }

  std::shared_ptr<keyboard::KeyOutput> out_;
  std::unique_ptr<keyboard::RemoteKeyboard> remote_;
};

}  // namespace

// The worker starts with the first input (a release starts nothing) and is joined when the
// remote keyboard stops; so is the gesture queue's; a stopped one refuses input.
TEST_F(RemoteKeyboard, WorkersStartOnFirstUseAndStopJoinsThem) {
  const int before = threads_named("orbalune-keyboa");
  const int gestures_before = threads_named("orbalune-system");
  fixtures::RecordingKeyboard keyboard;
  for (int round = 0; round < 2; ++round) {
    use(keyboard);
    remote().release("device-a");
    EXPECT_FALSE(remote().started());
    EXPECT_EQ(threads_named("orbalune-keyboa"), before);
    send("device-a", {{"event", "key"}, {"key", "a"}});
    EXPECT_TRUE(remote().started());
    keyboard::GestureQueue gestures(out_);
    ASSERT_TRUE(gestures.queue("system_space_left"));
    EXPECT_EQ(keyboard.wait_for_lines(4 * (round + 1)).size(), 4u * (round + 1));
    EXPECT_EQ(threads_named("orbalune-keyboa"), before + 1);
    EXPECT_EQ(threads_named("orbalune-system"), gestures_before + 1);
    gestures.stop();
    EXPECT_EQ(threads_named("orbalune-system"), gestures_before) << "stop joins the gesture thread";
    EXPECT_EQ(gestures.queue("system_space_left").error(), "trackpad system-key worker unavailable");
    remote().stop();
    EXPECT_EQ(threads_named("orbalune-keyboa"), before) << "stop joins the keyboard worker";
    EXPECT_EQ(remote().handle("device-a", {{"event", "reset"}}).error(), "remote keyboard is stopped");
    EXPECT_EQ(remote().handle("device-a", {{"event", "spin"}}).error(), "unsupported remote keyboard event")
        << "a message that does not read still says why";
  }
}

TEST_F(RemoteKeyboard, MessagesThatDoNotReadAreRefused) {
  struct Case {
    json message;
    std::string error;
  };
  const std::string kKey = "unsupported remote keyboard key";
  const std::string kMods = "unsupported remote keyboard modifiers";
  const std::string kText = "keyboard text is empty or too long";
  std::string text65;
  for (int i = 0; i < 65; ++i) text65 += "\xD0\x96";  // 65 Cyrillic letters
  const Case cases[] = {
      {json::object(), "unsupported remote keyboard event"},
      {{{"event", "press"}}, "unsupported remote keyboard event"},
      {{{"event", 1}}, "unsupported remote keyboard event"},
      {json::array(), "unsupported remote keyboard event"},
      {{{"event", "key"}}, kKey},
      {{{"event", "key"}, {"key", ""}}, kKey},
      {{{"event", "key"}, {"key", "\t"}}, kKey},
      {{{"event", "key"}, {"key", "esc"}}, kKey},
      {{{"event", "key"}, {"key", "return"}}, kKey},
      {{{"event", "key"}, {"key", "fn"}}, kKey},
      {{{"event", "key"}, {"key", "insert"}}, kKey},
      {{{"event", "key"}, {"key", " a"}}, kKey},
      {{{"event", "key"}, {"key", "\xC2\x85"}}, kKey},  // U+0085, a control character
      {{{"event", "key"}, {"key", "\x7F"}}, kKey},
      {{{"event", "key"}, {"key", "system_teleport"}}, kKey},
      {{{"event", "key_down"}, {"key", 7}}, kKey},
      {{{"event", "key"}, {"key", "c"}, {"modifiers", {"Primary"}}}, kMods},
      {{{"event", "key"}, {"key", "c"}, {"modifiers", {"cmd"}}}, kMods},
      {{{"event", "key"}, {"key", "c"}, {"modifiers", {"fn", "alt", "ctrl", "meta", "shift", "primary", "fn"}}}, kMods},
      {{{"event", "text"}}, kText},
      {{{"event", "text"}, {"text", ""}}, kText},
      {{{"event", "text"}, {"text", text65}}, kText},
      {{{"event", "text"}, {"text", 5}}, kText},
  };
  for (const auto& c : cases) {
    auto got = remote().handle("device-a", c.message);
    ASSERT_FALSE(got) << c.message.dump();
    EXPECT_EQ(got.error(), c.error) << c.message.dump();
  }
  // What reads: names compared lower-cased, non-string modifiers skipped, any printable
  // character of any script, 64 characters of text.
  EXPECT_TRUE(keyboard::is_supported_remote_key("PageUp"));
  EXPECT_TRUE(keyboard::is_supported_remote_key("\xC3\xA9"));
  EXPECT_TRUE(keyboard::is_supported_remote_key("system_focus"));
  EXPECT_TRUE(keyboard::is_supported_remote_key("System_focus")) << "names compare lower-cased";
  EXPECT_EQ(keyboard::normalize_remote_key("\r\n"), "enter");
  EXPECT_EQ(keyboard::normalize_remote_key(" "), "space");
  EXPECT_EQ(keyboard::normalize_remote_key(""), std::nullopt);
  EXPECT_EQ(keyboard::normalize_remote_key("  "), "  ");
}

TEST_F(RemoteKeyboard, KeysWithModifiersAreHotkeys) {
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  send("device-a", {{"event", "key"}, {"key", "c"}, {"modifiers", {"primary"}}});
  send("device-a", {{"event", "key"}, {"key", "\n"}});
  send("device-a", {{"event", "key"}, {"key", "A"}, {"modifiers", {"shift", 5}}});
  send("device-a", {{"event", "key"}, {"key", "F5"}});
  auto lines = keyboard.wait_for_lines(8);
  EXPECT_EQ(lines, (std::vector<std::string>{report(8, {6}), report(0, {}), report(0, {0x28}), report(0, {}),
                                             report(2, {4}), report(0, {}), report(0, {0x3E}), report(0, {})}));
}

TEST_F(RemoteKeyboard, WorkerFailuresAreLogged) {
  fixtures::LogCapture log;
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  send("device-a", {{"event", "key"}, {"key", "\xC3\xA9"}});
  EXPECT_TRUE(log.wait_contains("[brisquell] remote keyboard failed: unsupported hotkey key: \xC3\xA9"));
  send("device-a", {{"event", "key_down"}, {"key", "system_volume_up"}});
  EXPECT_TRUE(log.wait_contains("[brisquell] remote keyboard failed: unsupported macOS key state: system_volume_up"));
  // Only the exact lower-case prefix makes a system key; other spellings are hotkeys.
  send("device-a", {{"event", "key"}, {"key", "System_volume_mute"}});
  EXPECT_TRUE(log.wait_contains("[brisquell] remote keyboard failed: unsupported hotkey key: System_volume_mute"));
  EXPECT_FALSE(remote().handle("device-a", {{"event", "key"}, {"key", "system_warp"}}));
  send("device-a", {{"event", "reset"}});  // the system key that went down goes up
  send("device-a", {{"event", "key"}, {"key", "system_volume_mute"}});
  EXPECT_EQ(keyboard.wait_for_lines(3),
            (std::vector<std::string>{R"({"keys":[],"modifiers":0,"type":"keyboard"})",
                                      R"({"type":"consumer","usage":226})", R"({"type":"consumer","usage":0})"}));
}

TEST_F(RemoteKeyboard, HeldKeysRepeatsAndReset) {
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  send("device-a", {{"event", "key_down"}, {"key", "shift"}});
  send("device-a", {{"event", "key_down"}, {"key", "a"}});
  send("device-a", {{"event", "key_up"}, {"key", "a"}});
  send("device-a", {{"event", "key_up"}, {"key", "shift"}});
  send("device-a", {{"event", "key_down"}, {"key", "b"}, {"repeat", true}});  // never pressed: nothing
  send("device-a", {{"event", "key_down"}, {"key", "ctrl"}});
  send("device-a", {{"event", "key_down"}, {"key", "x"}});
  send("device-a", {{"event", "key_down"}, {"key", "x"}, {"repeat", true}});
  send("device-a", {{"event", "reset"}});
  auto lines = keyboard.wait_for_lines(9);
  EXPECT_EQ(lines, (std::vector<std::string>{report(2, {}), report(2, {4}), report(2, {}), report(0, {}),
                                             report(1, {}), report(1, {0x1B}), report(1, {0x1B}), report(1, {}),
                                             report(0, {})}));
}

// A held character keeps its case: an upper-case letter is its key with shift, as a shifted
// punctuation character is, and letting it go releases both.
TEST_F(RemoteKeyboard, HeldCharactersKeepTheirShift) {
  struct Case {
    const char* key;
    int modifiers;
    int usage;
  };
  const Case cases[] = {{"A", 2, 0x04}, {"Z", 2, 0x1D}, {"!", 2, 0x1E}, {"a", 0, 0x04}};
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    send("device-a", {{"event", "key_down"}, {"key", c.key}});
    send("device-a", {{"event", "key_up"}, {"key", c.key}});
    want.push_back(report(c.modifiers, {c.usage}));
    want.push_back(report(0, {}));
  }
  EXPECT_EQ(keyboard.wait_for_lines(want.size()), want);
}

TEST_F(RemoteKeyboard, KeyStatesWithoutTheHelperPostKeyEventsWithHeldModifierFlags) {
  auto keyboard = fixtures::RecordingKeyboard::unavailable();
  use(keyboard);
  send("device-a", {{"event", "key_down"}, {"key", "meta"}});
  send("device-a", {{"event", "key_down"}, {"key", "+"}});
  send("device-a", {{"event", "key_up"}, {"key", "+"}});
  send("device-a", {{"event", "reset"}});
  auto posts = wait_for_posts(4);
  ASSERT_EQ(posts.size(), 4u);
  std::vector<std::tuple<int, int, std::uint64_t>> got;
  for (const auto& p : posts) got.emplace_back(p["type"], p["keycode"], p["flags"]);
  EXPECT_EQ(got, (std::vector<std::tuple<int, int, std::uint64_t>>{
                     {10, 0x37, 0x100000}, {10, 0x18, 0x120000}, {11, 0x18, 0x120000}, {11, 0x37, 0}}));
}

TEST_F(RemoteKeyboard, ADepartingDeviceReleasesOnlyItsOwnKeysNewestFirst) {
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  send("device-a", {{"event", "key_down"}, {"key", "meta"}});
  send("device-b", {{"event", "key_down"}, {"key", "shift"}});
  send("device-a", {{"event", "key_down"}, {"key", "c"}});
  keyboard.wait_for_lines(3);
  remote().release("device-c");  // holds nothing
  remote().release("device-a");
  auto lines = keyboard.wait_for_lines(5);
  EXPECT_EQ(lines, (std::vector<std::string>{report(8, {}), report(10, {}), report(10, {6}), report(10, {}),
                                             report(2, {})}));
  // The other device's shift is still down until it lets go.
  send("device-b", {{"event", "key_down"}, {"key", "a"}});
  send("device-b", {{"event", "reset"}});
  lines = keyboard.wait_for_lines(8);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
            (std::vector<std::string>{report(2, {4}), report(2, {}), report(0, {})}));
}

TEST_F(RemoteKeyboard, TextIsTappedThroughTheVirtualKeyboard) {
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  send("device-a", {{"event", "text"}, {"text", "Hi!"}});
  send("device-a", {{"event", "text"}, {"text", "a b\tc\n"}});
  auto lines = keyboard.wait_for_lines(18);
  EXPECT_EQ(lines, (std::vector<std::string>{report(2, {0x0B}), report(0, {}), report(0, {0x0C}), report(0, {}),
                                             report(2, {0x1E}), report(0, {}), report(0, {4}), report(0, {}),
                                             report(0, {0x2C}), report(0, {}), report(0, {5}), report(0, {}),
                                             report(0, {0x2B}), report(0, {}), report(0, {6}), report(0, {}),
                                             report(0, {0x28}), report(0, {})}));
}

TEST_F(RemoteKeyboard, TextTheKeyboardCannotTypeGoesAsUnicodeChunks) {
  auto check_chunks = [](const std::vector<json>& posts, const std::vector<std::string>& chunks) {
    ASSERT_EQ(posts.size(), chunks.size() * 2);
    for (std::size_t i = 0; i < posts.size(); ++i) {
      EXPECT_EQ(posts[i]["type"], i % 2 == 0 ? 10 : 11);
      EXPECT_EQ(posts[i]["keycode"], 0);
      EXPECT_EQ(posts[i]["unicode"], chunks[i / 2]) << i;
    }
  };
  fixtures::RecordingKeyboard keyboard;
  use(keyboard);
  std::string cyrillic;
  for (int i = 0; i < 64; ++i) cyrillic += "\xD0\x96";
  auto units = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xD0\x96";
    return s;
  };
  out().type_text(cyrillic).value();
  check_chunks(platform::journal_entries("cg.post"), {units(20), units(20), units(20), units(4)});
  EXPECT_TRUE(keyboard.lines().empty()) << "a character without a key sends no taps";

  // A surrogate pair that would straddle the 20-unit edge moves to the next chunk.
  platform::journal_clear();
  const std::string face = "\xF0\x9F\x98\x80";
  out().type_text(std::string(19, 'x') + face + "y").value();
  check_chunks(platform::journal_entries("cg.post"), {std::string(19, 'x'), face + "y"});

  // The helper stopping half way is an error; nothing goes the other road.
  platform::journal_clear();
  fixtures::RecordingKeyboard stops(3);
  use(stops);
  auto cut = out().type_text("abc");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Orbalune virtual keyboard stopped during text input");
  EXPECT_TRUE(platform::journal_entries("cg.post").empty());

  // No helper at all: the text goes as events.
  auto none = fixtures::RecordingKeyboard::unavailable();
  use(none);
  out().type_text("Hi!").value();
  check_chunks(platform::journal_entries("cg.post"), {"Hi!"});
  platform::journal_clear();
  platform::sim_fail("cg.keyboard_event_create", "no", 1, 1);
  EXPECT_EQ(out().type_text("Hi!").error(), "could not create a CoreGraphics text event");
  platform::sim_fail("cg.event_source_create", "no", 1);
  EXPECT_EQ(out().type_text("Hi!").error(), "could not create a CoreGraphics keyboard source");
  EXPECT_TRUE(platform::journal_entries("cg.post").empty());
}
