// Input from linked computers applied on the simulated Mac (one 1920 x 1080 display, the pointer
// in its centre): every message kind against what the seat journals, the held keys and buttons
// and their release, the media worker and its bounded queue, gestures, the readiness answer
// under a stepped clock, and the receiver behind real connections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "computer_capture/computer_capture.h"
#include "computer_control/connections_impl.h"
#include "computer_control/input_receiver.h"
#include "computer_gesture/computer_gesture.h"
#include "fixtures/common.h"
#include "platform/cg.h"
#include "platform/journal.h"
#include "platform/sim.h"

namespace computer_control {
namespace {

using nlohmann::json;
namespace cg = platform::cg;

const json kMark = json{{"42", computer_gesture::kOwnEventMarker}};

// Whether every member of `expected` is in `actual` with the same value (objects compared the
// same way, member by member; numbers by value).
bool has_members(const json& actual, const json& expected) {
  if (!expected.is_object()) return actual == expected;
  if (!actual.is_object()) return false;
  for (const auto& [key, value] : expected.items()) {
    auto it = actual.find(key);
    if (it == actual.end() || !has_members(*it, value)) return false;
  }
  return true;
}

// What the seat was asked to do: the warps and the posts, in order.
std::vector<json> seat_effects() {
  std::vector<json> out;
  for (auto& e : platform::journal_entries()) {
    const auto api = e.value("api", "");
    if (api == "cg.post" || api == "cg.warp") out.push_back(e);
  }
  return out;
}

std::string effects_text(const std::vector<json>& effects) {
  std::string out;
  for (const auto& e : effects) out += e.dump() + "\n";
  return out;
}

void expect_effects(const std::vector<json>& expected, const char* what) {
  const auto actual = seat_effects();
  ASSERT_EQ(actual.size(), expected.size()) << what << "\n" << effects_text(actual);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(has_members(actual[i], expected[i])) << what << ": effect " << i << " is " << actual[i].dump()
                                                     << ", expected " << expected[i].dump();
}

json post(json members) {
  members["api"] = "cg.post";
  return members;
}

// A gesture event as a trackpad makes it: type 30 a dock swipe (field 110 = 23) in a phase.
cg::Event gesture_event(cg::EventType type, std::int64_t phase_bits) {
  cg::Event e;
  e.type = type;
  e.location = cg::Point{12, 34};
  if (type == cg::EventType::DockGesture) cg::set_integer_field(e, cg::EventField::GestureHidType, 23);
  cg::set_integer_field(e, cg::EventField::GesturePhase, phase_bits);
  return e;
}

json gesture_message(const cg::Event& event, std::uint32_t claimed_type) {
  auto data = cg::event_create_data(event);
  EXPECT_TRUE(data.has_value()) << (data ? "" : data.error());
  return {{"type", "computer.gesture"},
          {"eventType", claimed_type},
          {"data", data ? computer_gesture::base64_encode(*data) : std::string()}};
}

InputReceiver::Options receiver_options() {
  InputReceiver::Options o;
  o.mac_key_name = [](std::uint16_t code) { return computer_capture::mac_key_name(code); };
  o.keyboard_ready_without_input = [] { return false; };
  o.run_media_command = [](std::string_view) { return true; };
  return o;
}

class ReceiveInput : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
  }
  void TearDown() override { platform::sim_reset(); }
};

TEST_F(ReceiveInput, EachMessageKindPostsWhatItShould) {
  struct Case {
    const char* what;
    std::vector<json> before;  // applied first from the same source; each must be accepted
    json message;
    std::optional<std::string> error;
    std::vector<json> effects;  // what the message itself journals, in order
    const char* fail_api = nullptr;
  };
  const json left_down = {{"type", "computer.button"}, {"button", "left"}, {"down", true}};
  const json right_down = {{"type", "computer.button"}, {"button", "right"}, {"down", true}};
  auto win_key = [](const char* key, bool down) {
    return json{{"type", "computer.key"}, {"keycode", 65}, {"key", key}, {"keycodePlatform", "windows"},
                {"flags", 0},           {"down", down}};
  };
  auto button = [](json extra) {
    json m = {{"type", "computer.button"}, {"button", "left"}, {"down", true}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  const json dock_swipe = gesture_message(gesture_event(cg::EventType::DockGesture, 1), 30);

  const std::vector<Case> cases = {
      // Pointer.
      {"the pointer in the middle",
       {},
       {{"type", "computer.pointer"}, {"x", 0.5}, {"y", 0.5}},
       {},
       {{{"api", "cg.warp"}, {"x", 960}, {"y", 540}},
        post({{"tap", "hid"}, {"type", 5}, {"x", 960}, {"y", 540}, {"button", 0}, {"fields", kMark}})}},
      {"the pointer's far corner is inside the last column", {}, {{"type", "computer.pointer"}, {"x", 1}, {"y", 0}}, {},
       {{{"api", "cg.warp"}, {"x", 1919}, {"y", 0}}, post({{"type", 5}, {"x", 1919}, {"y", 0}})}},
      {"x beyond the desktop", {}, {{"type", "computer.pointer"}, {"x", 1.01}, {"y", 0.5}},
       "Pointer coordinates are invalid", {}},
      {"x negative", {}, {{"type", "computer.pointer"}, {"x", -0.01}, {"y", 0.5}}, "Pointer coordinates are invalid", {}},
      {"no y", {}, {{"type", "computer.pointer"}, {"x", 0.5}}, "Pointer y is missing", {}},
      {"x as text", {}, {{"type", "computer.pointer"}, {"x", "0.5"}, {"y", 0.5}}, "Pointer x is missing", {}},
      {"a move with the left button held drags",
       {left_down},
       {{"type", "computer.pointer"}, {"x", 0.25}, {"y", 0.5}},
       {},
       {{{"api", "cg.warp"}, {"x", 480}, {"y", 540}}, post({{"type", 6}, {"button", 0}, {"fields", kMark}})}},
      {"a move with the right button held drags with it",
       {right_down},
       {{"type", "computer.pointer"}, {"x", 0.25}, {"y", 0.5}},
       {},
       {{{"api", "cg.warp"}}, post({{"type", 7}, {"button", 1}})}},
      {"a refused warp", {}, {{"type", "computer.pointer"}, {"x", 0.5}, {"y", 0.5}}, "Could not position pointer", {},
       "cg.warp"},
      {"a pointer event that cannot be made",
       {},
       {{"type", "computer.pointer"}, {"x", 0.5}, {"y", 0.5}},
       "Could not create pointer event",
       {{{"api", "cg.warp"}}},
       "cg.mouse_event_create"},
      // Scroll.
      {"scroll halves round away from zero",
       {},
       {{"type", "computer.scroll"}, {"dx", -1.5}, {"dy", 1.5}},
       {},
       {post({{"tap", "hid"}, {"type", 22}, {"units", "pixel"}, {"wheels", {2, -2}}, {"fields", kMark}})}},
      {"scroll of 2000 points", {}, {{"type", "computer.scroll"}, {"dx", 0}, {"dy", 2000}}, {},
       {post({{"wheels", {2000, 0}}})}},
      {"scroll beyond 2000 points", {}, {{"type", "computer.scroll"}, {"dx", 0}, {"dy", 2000.5}},
       "Scroll delta is invalid", {}},
      {"scroll without dx", {}, {{"type", "computer.scroll"}, {"dy", 1}}, "Scroll dx is missing", {}},
      // Keys.
      {"a Mac key keeps only the modifier and non-coalesced bits",
       {},
       {{"type", "computer.key"}, {"keycode", 12}, {"key", "q"}, {"flags", 0x20102}, {"down", true}},
       {},
       {post({{"tap", "hid"}, {"type", 10}, {"keycode", 12}, {"flags", 0x20100}, {"fields", kMark}})}},
      {"keycodePlatform macos is a Mac key",
       {},
       {{"type", "computer.key"}, {"keycode", 0}, {"keycodePlatform", "macos"}, {"flags", 0x100000}, {"down", false}},
       {},
       {post({{"type", 11}, {"keycode", 0}, {"flags", 0x100000}})}},
      {"keycode 256", {}, {{"type", "computer.key"}, {"keycode", 256}, {"flags", 0}, {"down", true}},
       "Keycode is invalid", {}},
      {"a negative keycode", {}, {{"type", "computer.key"}, {"keycode", -1}, {"flags", 0}, {"down", true}},
       "Keycode is missing", {}},
      {"a keycode without flags", {}, {{"type", "computer.key"}, {"keycode", 12}, {"down", true}},
       "Modifier flags are missing", {}},
      {"a key without its state", {}, {{"type", "computer.key"}, {"keycode", 12}, {"flags", 0}},
       "Key state is missing", {}},
      {"a Windows key by its name", {}, win_key("a", true), {}, {post({{"type", 10}, {"keycode", 0}, {"flags", 0}})}},
      {"a Windows key without a name",
       {},
       {{"type", "computer.key"}, {"keycode", 65}, {"keycodePlatform", "windows"}, {"flags", 0}, {"down", true}},
       "Computer key has no Mac equivalent",
       {}},
      {"a Windows key the Mac has no name for", {}, win_key("printscreen", true), "Computer key has no Mac equivalent",
       {}},
      {"\"shift\" is the first Shift key", {}, win_key("shift", true), {},
       {post({{"keycode", 56}, {"flags", 0x20000}})}},
      {"a Windows key under a held Shift and Control",
       {win_key("shift", true),
        {{"type", "computer.key"}, {"keycode", 17}, {"key", "ctrl"}, {"keycodePlatform", "windows"}, {"flags", 0},
         {"down", true}}},
       win_key("a", true),
       {},
       {post({{"keycode", 0}, {"flags", 0x60000}})}},
      {"a Windows key after Shift went up",
       {win_key("shift", true),
        {{"type", "computer.key"}, {"keycode", 65}, {"key", "shift"}, {"keycodePlatform", "windows"}, {"flags", 0},
         {"down", false}}},
       win_key("a", false),
       {},
       {post({{"type", 11}, {"keycode", 0}, {"flags", 0}})}},
      {"a key event that cannot be made",
       {},
       {{"type", "computer.key"}, {"keycode", 12}, {"flags", 0}, {"down", true}},
       "Could not create key event",
       {},
       "cg.keyboard_event_create"},
      // Buttons.
      {"a double click", {}, button({{"clickCount", 2}}), {},
       {post({{"type", 1}, {"button", 0}, {"x", 960}, {"y", 540}, {"fields", {{"1", 2}, {"42", computer_gesture::kOwnEventMarker}}}})}},
      {"a triple right click", {},
       {{"type", "computer.button"}, {"button", "right"}, {"down", false}, {"clickCount", 3}}, {},
       {post({{"type", 4}, {"button", 1}, {"fields", {{"1", 3}}}})}},
      {"click count 4", {}, button({{"clickCount", 4}}), "Click count is invalid", {}},
      {"click count -1", {}, button({{"clickCount", -1}}), "Click count is invalid", {}},
      {"click count 0", {}, button({{"clickCount", 0}}), "Click count is invalid", {}},
      {"click count 2.0 is not an integer", {}, button({{"clickCount", 2.0}}), {},
       {post({{"type", 1}, {"fields", {{"1", 1}}}})}},
      {"click count as text", {}, button({{"clickCount", "2"}}), {}, {post({{"fields", {{"1", 1}}}})}},
      {"no click count", {}, button({}), {}, {post({{"fields", {{"1", 1}}}})}},
      {"the middle button", {}, {{"type", "computer.button"}, {"button", "middle"}, {"down", true}},
       "Unsupported pointer button", {}},
      {"a button without its state", {}, {{"type", "computer.button"}, {"button", "left"}}, "Button state is missing", {}},
      {"a button without a name", {}, {{"type", "computer.button"}, {"down", true}}, "Button is missing", {}},
      {"the pointer cannot be read for a click", {}, button({}), "Could not read pointer", {}, "cg.event_create"},
      {"a click that cannot be made", {}, button({}), "Could not create click", {}, "cg.mouse_event_create"},
      // Media.
      {"a media command is queued", {}, {{"type", "computer.media"}, {"command", "play_pause"}}, {}, {}},
      {"\"stop\" is no media command", {}, {{"type", "computer.media"}, {"command", "stop"}},
       "Unsupported computer media command", {}},
      {"a media message without a command", {}, {{"type", "computer.media"}}, "Unsupported computer media command", {}},
      // Gestures.
      {"a dock swipe is replayed at the pointer",
       {},
       dock_swipe,
       {},
       {post({{"tap", "session"}, {"type", 30}, {"x", 960}, {"y", 540},
              {"fields", {{"42", computer_gesture::kOwnEventMarker}, {"110", 23}, {"132", 1}}}})}},
      {"gesture type 31", {}, {{"type", "computer.gesture"}, {"eventType", 31}, {"data", dock_swipe["data"]}},
       "Unsupported native gesture type", {}},
      {"gesture data of 21849 characters",
       {},
       {{"type", "computer.gesture"}, {"eventType", 30}, {"data", std::string(21849, 'A')}},
       "Invalid native gesture size",
       {}},
      {"gesture data that is not base64", {}, {{"type", "computer.gesture"}, {"eventType", 30}, {"data", "AB$="}},
       "Invalid native gesture encoding", {}},
      {"a dock swipe sent as type 29",
       {},
       gesture_message(gesture_event(cg::EventType::DockGesture, 1), 29),
       "Native gesture payload does not match its type",
       {}},
      // Anything else.
      {"an unknown type", {}, {{"type", "computer.wiggle"}}, "Unsupported computer input event", {}},
      {"no type", {}, {{"x", 0.5}, {"y", 0.5}}, "Unsupported computer input event", {}},
      {"no event source", {}, {{"type", "computer.pointer"}, {"x", 0.5}, {"y", 0.5}},
       "CoreGraphics event source unavailable", {}, "cg.event_source_create"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim_reset();
    platform::journal_clear();
    InputReceiver receiver(receiver_options());
    const std::string source = "remote:B";
    for (const auto& m : c.before) ASSERT_TRUE(receiver.receive_input(m, source).has_value()) << m.dump();
    const auto held_before = receiver.held(source);
    platform::journal_clear();
    if (c.fail_api) platform::sim_fail(c.fail_api, "refused");
    auto result = receiver.receive_input(c.message, source);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      // A refused message changes nothing that is held.
      EXPECT_EQ(receiver.held(source), held_before);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    expect_effects(c.effects, c.what);
  }
}

TEST_F(ReceiveInput, HeldKeysAndButtonsFollowTheMessagesOfTheirSource) {
  InputReceiver receiver(receiver_options());
  const json shift = {{"type", "computer.key"}, {"keycode", 56}, {"key", "shift"}, {"flags", 0x20002}, {"down", true}};
  ASSERT_TRUE(receiver.receive_input(shift, "remote:B"));
  ASSERT_TRUE(receiver.receive_input({{"type", "computer.button"}, {"button", "left"}, {"down", true}}, "token-C"));
  ASSERT_TRUE(receiver.receive_input({{"type", "computer.scroll"}, {"dx", 0}, {"dy", 1}}, "remote:D"));

  HeldInput b;
  b.keys[56] = HeldKey{"shift", 0x20002, "macos"};
  EXPECT_EQ(receiver.held("remote:B"), b);
  HeldInput c;
  c.left = true;
  EXPECT_EQ(receiver.held("token-C"), c);
  // A scroll makes an empty record.
  EXPECT_EQ(receiver.held("remote:D"), HeldInput{});

  // A move from another source than the one holding the button is a plain move.
  platform::journal_clear();
  ASSERT_TRUE(receiver.receive_input({{"type", "computer.pointer"}, {"x", 0.5}, {"y", 0.5}}, "remote:B"));
  expect_effects({{{"api", "cg.warp"}}, post({{"type", 5}})}, "a move of B");

  // Anything but the boolean true lets the button go.
  ASSERT_TRUE(receiver.receive_input({{"type", "computer.button"}, {"button", "left"}, {"down", false}}, "token-C"));
  EXPECT_EQ(receiver.held("token-C"), HeldInput{});
  // A key up removes the key.
  ASSERT_TRUE(receiver.receive_input({{"type", "computer.key"}, {"keycode", 56}, {"flags", 0}, {"down", false}},
                                     "remote:B"));
  EXPECT_EQ(receiver.held("remote:B"), HeldInput{});
  // Gestures and media make no record.
  (void)receiver.receive_input({{"type", "computer.media"}, {"command", "mute"}}, "remote:E");
  EXPECT_EQ(receiver.held("remote:E"), std::nullopt);
}

TEST_F(ReceiveInput, ReleasePostsEachHeldKeyAndButtonUpOnce) {
  InputReceiver receiver(receiver_options());
  const std::string source = "remote:B";
  ASSERT_TRUE(receiver.receive_input(
      {{"type", "computer.key"}, {"keycode", 12}, {"key", "q"}, {"flags", 0x100108}, {"down", true}}, source));
  // A Windows Shift, translated by its name when it goes up too.
  ASSERT_TRUE(receiver.receive_input(
      {{"type", "computer.key"}, {"keycode", 160}, {"key", "shift"}, {"keycodePlatform", "windows"}, {"flags", 0},
       {"down", true}},
      source));
  ASSERT_TRUE(receiver.receive_input({{"type", "computer.button"}, {"button", "left"}, {"down", true}, {"clickCount", 2}},
                                     source));
  ASSERT_TRUE(receiver.receive_input({{"type", "computer.button"}, {"button", "right"}, {"down", true}}, source));
  // Another source's keys stay held.
  ASSERT_TRUE(receiver.receive_input({{"type", "computer.key"}, {"keycode", 1}, {"flags", 0}, {"down", true}}, "other"));
  platform::journal_clear();

  receiver.release_input(source);
  const auto effects = seat_effects();
  ASSERT_EQ(effects.size(), 4u) << effects_text(effects);
  // The keys, in either order, each posted up once with the flags it went down with (the
  // translated one from an empty set), then left, then right, at the pointer with one click.
  std::vector<json> keys = {effects[0], effects[1]};
  std::sort(keys.begin(), keys.end(), [](const json& a, const json& b) { return a["keycode"] < b["keycode"]; });
  EXPECT_TRUE(has_members(keys[0], post({{"type", 11}, {"keycode", 12}, {"flags", 0x100100}, {"fields", kMark}})))
      << keys[0].dump();
  EXPECT_TRUE(has_members(keys[1], post({{"type", 11}, {"keycode", 56}, {"flags", 0}, {"fields", kMark}})))
      << keys[1].dump();
  EXPECT_TRUE(has_members(effects[2], post({{"type", 2}, {"button", 0}, {"x", 960}, {"y", 540},
                                            {"fields", {{"1", 1}, {"42", computer_gesture::kOwnEventMarker}}}})))
      << effects[2].dump();
  EXPECT_TRUE(has_members(effects[3], post({{"type", 4}, {"button", 1}, {"fields", kMark}}))) << effects[3].dump();
  EXPECT_EQ(receiver.held(source), std::nullopt);
  EXPECT_TRUE(receiver.held("other").has_value());

  // A second release has nothing left to let go.
  platform::journal_clear();
  receiver.release_input(source);
  EXPECT_TRUE(seat_effects().empty()) << effects_text(seat_effects());
}

TEST_F(ReceiveInput, ReleaseEndsAReplayedGestureWithOneEscape) {
  InputReceiver receiver(receiver_options());
  ASSERT_TRUE(receiver.receive_input(gesture_message(gesture_event(cg::EventType::DockGesture, 1), 30), "remote:B"));
  EXPECT_TRUE(receiver.gestures().active("remote:B"));
  // Gestures hold no keys or buttons.
  EXPECT_EQ(receiver.held("remote:B"), std::nullopt);
  platform::journal_clear();

  receiver.release_input("remote:B");
  expect_effects({post({{"tap", "session"}, {"type", 10}, {"keycode", 53}, {"fields", kMark}}),
                  post({{"tap", "session"}, {"type", 11}, {"keycode", 53}, {"fields", kMark}})},
                 "the release of a gesture in progress");
  EXPECT_FALSE(receiver.gestures().active("remote:B"));
  platform::journal_clear();
  receiver.release_input("remote:B");
  EXPECT_TRUE(seat_effects().empty());
}

// A media runner that holds each command until the test lets it go.
struct GatedMedia {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> ran;
  bool result = true;

  std::function<bool(std::string_view)> runner() {
    return [this](std::string_view word) {
      std::unique_lock lock(mutex);
      ran.emplace_back(word);
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      return result;
    };
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return ran.size();
  }
};

TEST_F(ReceiveInput, MediaCommandsRunInOrderOnTheirWorkerAndTheQueueRefusesWhenFull) {
  fixtures::LogCapture logs;
  GatedMedia media;
  media.result = false;
  {
    auto options = receiver_options();
    options.run_media_command = media.runner();
    InputReceiver receiver(std::move(options));
    EXPECT_FALSE(receiver.media_worker_started());
    auto command = [](int i) {
      static const char* words[] = {"mute", "next", "previous", "volume_up", "play_pause", "volume_down"};
      return json{{"type", "computer.media"}, {"command", words[i % 6]}};
    };
    // The first is taken by the worker and held there; 64 more wait; the next is refused.
    ASSERT_TRUE(receiver.receive_input(command(0), "remote:B"));
    ASSERT_TRUE(fixtures::eventually([&] { return media.count() == 1; }));
    EXPECT_EQ(fixtures::threads_named("orbalune-comput"), 1);
    for (int i = 1; i <= 64; ++i) ASSERT_TRUE(receiver.receive_input(command(i), "remote:B")) << i;
    auto refused = receiver.receive_input(command(65), "remote:B");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Computer media queue is busy");

    media.let_go();
    ASSERT_TRUE(fixtures::eventually([&] { return media.count() == 65; }));
    std::lock_guard lock(media.mutex);
    for (int i = 0; i < 65; ++i) EXPECT_EQ(media.ran[i], command(i)["command"]) << i;
    // The queue has room again once the worker has taken its commands.
  }
  // The receiver's end joined its worker; each failed command was logged with its word.
  EXPECT_EQ(fixtures::threads_named("orbalune-comput"), 0);
  EXPECT_TRUE(logs.contains("started thread orbalune-computer-media"));
  EXPECT_TRUE(logs.contains("[orbalune] remote media command failed: volume_down"));
}

TEST_F(ReceiveInput, ReadinessIsAskedAtMostOnceASecond) {
  fixtures::ScopedManualClock clock;
  int keyboard_asked = 0;
  int trust_asked = 0;
  bool keyboard = false;
  bool trusted = false;
  InputReceiver::Options o = receiver_options();
  o.keyboard_ready_without_input = [&] {
    ++keyboard_asked;
    return keyboard;
  };
  o.accessibility_trusted = [&] {
    ++trust_asked;
    return trusted;
  };
  InputReceiver receiver(std::move(o));
  EXPECT_FALSE(receiver.computer_input_ready());
  EXPECT_EQ(keyboard_asked, 1);
  EXPECT_EQ(trust_asked, 1);
  trusted = true;
  clock->advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(receiver.computer_input_ready());  // the kept answer
  clock->advance(std::chrono::milliseconds(799));
  EXPECT_FALSE(receiver.computer_input_ready());
  EXPECT_EQ(keyboard_asked, 1);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(receiver.computer_input_ready());
  EXPECT_EQ(trust_asked, 2);
  // A running keyboard is enough; the trust is not asked then.
  keyboard = true;
  trusted = false;
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(receiver.computer_input_ready());
  EXPECT_EQ(keyboard_asked, 3);
  EXPECT_EQ(trust_asked, 2);
}

TEST_F(ReceiveInput, ReadinessFollowsTheSimulatedAccessibilityTrust) {
  fixtures::ScopedManualClock clock;
  InputReceiver::Options o;  // the system's trust, no keyboard
  InputReceiver receiver(std::move(o));
  platform::sim_set("permissions", {{"accessibility", false}});
  EXPECT_FALSE(receiver.computer_input_ready());
  platform::sim_set("permissions", {{"accessibility", true}});
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(receiver.computer_input_ready());
}

TEST_F(ReceiveInput, TheInputServicesShareOneReceiver) {
  auto receiver = std::make_shared<InputReceiver>(receiver_options());
  auto services = input_services(receiver);
  ASSERT_TRUE(services.receive_input({{"type", "computer.button"}, {"button", "left"}, {"down", true}}, "remote:B"));
  EXPECT_TRUE(receiver->held("remote:B").has_value());
  services.release_input("remote:B");
  EXPECT_EQ(receiver->held("remote:B"), std::nullopt);
  std::weak_ptr<InputReceiver> watch = receiver;
  receiver.reset();
  EXPECT_FALSE(watch.expired());  // the services own it
  services = InputServices{};
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace computer_control

namespace computer_control {
namespace {

// The receiver behind real connections: input a linked computer sends over its session is posted
// here, and its end lets go of what it held.
TEST_F(ReceiveInput, ConnectionsApplyAndReleaseThroughTheReceiver) {
  boost::asio::io_context io;
  auto receiver = std::make_shared<InputReceiver>(receiver_options());
  ConnectionsOptions options;
  options.own_id = "local-desktop";
  options.hostname = [] { return std::string("Local Mac"); };
  options.local_topology = [] { return local_display_topology(); };
  auto connections = std::make_shared<Connections>(ComputerLinkStore::load_from(std::nullopt),
                                                   ComputerLayoutStore::load_from(std::nullopt), io.get_executor(),
                                                   input_services(receiver), options);
  ComputerSession session;
  session.queue = std::make_shared<TextQueue>(io.get_executor());
  session.connected = std::make_shared<std::atomic<bool>>(true);
  session.topology = std::make_shared<TopologyCell>();
  session.topology->topology = local_display_topology();
  connections->adopt_session("n", session);

  const json key = {{"type", "computer.key"}, {"keycode", 12}, {"key", "q"}, {"flags", 0}, {"down", true}};
  auto applied = connections->receive_remote_input("n", "remote:n", key);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  expect_effects({post({{"type", 10}, {"keycode", 12}, {"fields", kMark}})}, "the key of n");
  ASSERT_TRUE(receiver->held("remote:n").has_value());

  platform::journal_clear();
  connections->disconnect("n");
  expect_effects({post({{"type", 11}, {"keycode", 12}, {"fields", kMark}})}, "n's end");
  EXPECT_EQ(receiver->held("remote:n"), std::nullopt);
  connections->stop();
}

}  // namespace
}  // namespace computer_control
