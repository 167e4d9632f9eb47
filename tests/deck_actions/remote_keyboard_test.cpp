// The remote keyboard: message checks, the worker's key states, held keys per device, reset,
// and typed text through the virtual keyboard or CoreGraphics events.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "deck_actions/deck_actions.h"
#include "fixtures/common.h"
#include "fixtures/keyboard_link.h"
#include "platform/journal.h"
#include "platform/sim.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string report(int modifiers, std::vector<int> keys) {
  return json{{"keys", keys}, {"modifiers", modifiers}, {"type", "keyboard"}}.dump();
}

void send(std::string_view token, const json& message) {
  auto queued = deck_actions::handle_keyboard_event(token, message);
  ASSERT_TRUE(queued) << message.dump() << ": " << queued.error();
}

std::vector<json> wait_for_posts(std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto posts = platform::journal_entries("cg.post");
  while (posts.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    posts = platform::journal_entries("cg.post");
  }
  return posts;
}

// Threads of this process whose name starts with `prefix`.
int threads_named(std::string_view prefix) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (auto* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++count;
  }
  closedir(dir);
  return count;
}

class RemoteKeyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
  }
};

}  // namespace

// First in the file: a release before any keyboard input starts no worker.
TEST_F(RemoteKeyboard, ReleaseNeverStartsTheWorker) {
  if (threads_named("orbalune-keyboa") != 0) GTEST_SKIP() << "the worker already runs in this process";
  deck_actions::release_keyboard_token("device-a");
  EXPECT_EQ(threads_named("orbalune-keyboa"), 0);
  fixtures::InstalledKeyboard keyboard;
  send("device-a", {{"event", "reset"}});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (threads_named("orbalune-keyboa") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(threads_named("orbalune-keyboa"), 1) << "the first message starts the one worker";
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
    auto got = deck_actions::handle_keyboard_event("device-a", c.message);
    ASSERT_FALSE(got) << c.message.dump();
    EXPECT_EQ(got.error(), c.error) << c.message.dump();
  }
  // What reads: names compared lower-cased, non-string modifiers skipped, any printable
  // character of any script, 64 characters of text.
  EXPECT_TRUE(deck_actions::is_supported_remote_key("PageUp"));
  EXPECT_TRUE(deck_actions::is_supported_remote_key("\xC3\xA9"));
  EXPECT_TRUE(deck_actions::is_supported_remote_key("system_focus"));
  EXPECT_TRUE(deck_actions::is_supported_remote_key("System_focus")) << "names compare lower-cased";
  EXPECT_EQ(deck_actions::normalize_remote_key("\r\n"), "enter");
  EXPECT_EQ(deck_actions::normalize_remote_key(" "), "space");
  EXPECT_EQ(deck_actions::normalize_remote_key(""), std::nullopt);
  EXPECT_EQ(deck_actions::normalize_remote_key("  "), "  ");
}

TEST_F(RemoteKeyboard, KeysWithModifiersAreHotkeys) {
  fixtures::InstalledKeyboard keyboard;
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
  fixtures::InstalledKeyboard keyboard;
  send("device-a", {{"event", "key"}, {"key", "\xC3\xA9"}});
  EXPECT_TRUE(log.wait_contains("[brisquell] remote keyboard failed: unsupported hotkey key: \xC3\xA9"));
  send("device-a", {{"event", "key_down"}, {"key", "system_volume_up"}});
  EXPECT_TRUE(log.wait_contains("[brisquell] remote keyboard failed: unsupported macOS key state: system_volume_up"));
  // Only the exact lower-case prefix makes a system key; other spellings are hotkeys.
  send("device-a", {{"event", "key"}, {"key", "System_volume_mute"}});
  EXPECT_TRUE(log.wait_contains("[brisquell] remote keyboard failed: unsupported hotkey key: System_volume_mute"));
  EXPECT_FALSE(deck_actions::handle_keyboard_event("device-a", {{"event", "key"}, {"key", "system_warp"}}));
  send("device-a", {{"event", "reset"}});  // the system key that went down goes up
  send("device-a", {{"event", "key"}, {"key", "system_volume_mute"}});
  EXPECT_EQ(keyboard.wait_for_lines(3),
            (std::vector<std::string>{R"({"keys":[],"modifiers":0,"type":"keyboard"})",
                                      R"({"type":"consumer","usage":226})", R"({"type":"consumer","usage":0})"}));
}

TEST_F(RemoteKeyboard, HeldKeysRepeatsAndReset) {
  fixtures::InstalledKeyboard keyboard;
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

TEST_F(RemoteKeyboard, KeyStatesWithoutTheHelperPostKeyEventsWithHeldModifierFlags) {
  auto keyboard = fixtures::InstalledKeyboard::unavailable();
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
  fixtures::InstalledKeyboard keyboard;
  send("device-a", {{"event", "key_down"}, {"key", "meta"}});
  send("device-b", {{"event", "key_down"}, {"key", "shift"}});
  send("device-a", {{"event", "key_down"}, {"key", "c"}});
  keyboard.wait_for_lines(3);
  deck_actions::release_keyboard_token("device-c");  // holds nothing
  deck_actions::release_keyboard_token("device-a");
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
  fixtures::InstalledKeyboard keyboard;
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
  fixtures::InstalledKeyboard keyboard;
  std::string cyrillic;
  for (int i = 0; i < 64; ++i) cyrillic += "\xD0\x96";
  auto units = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xD0\x96";
    return s;
  };
  deck_actions::type_text(cyrillic).value();
  check_chunks(platform::journal_entries("cg.post"), {units(20), units(20), units(20), units(4)});
  EXPECT_TRUE(keyboard.lines().empty()) << "a character without a key sends no taps";

  // A surrogate pair that would straddle the 20-unit edge moves to the next chunk.
  platform::journal_clear();
  const std::string face = "\xF0\x9F\x98\x80";
  deck_actions::type_text(std::string(19, 'x') + face + "y").value();
  check_chunks(platform::journal_entries("cg.post"), {std::string(19, 'x'), face + "y"});

  // The helper stopping half way is an error; nothing goes the other road.
  platform::journal_clear();
  fixtures::InstalledKeyboard stops(3);
  auto cut = deck_actions::type_text("abc");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Orbalune virtual keyboard stopped during text input");
  EXPECT_TRUE(platform::journal_entries("cg.post").empty());

  // No helper at all: the text goes as events.
  auto none = fixtures::InstalledKeyboard::unavailable();
  deck_actions::type_text("Hi!").value();
  check_chunks(platform::journal_entries("cg.post"), {"Hi!"});
  platform::journal_clear();
  platform::sim_fail("cg.keyboard_event_create", "no", 1, 1);
  EXPECT_EQ(deck_actions::type_text("Hi!").error(), "could not create a CoreGraphics text event");
  platform::sim_fail("cg.event_source_create", "no", 1);
  EXPECT_EQ(deck_actions::type_text("Hi!").error(), "could not create a CoreGraphics keyboard source");
  EXPECT_TRUE(platform::journal_entries("cg.post").empty());
}
