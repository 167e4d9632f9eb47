// The client message dispatcher: entry rules, the message table and the rows it handles
// itself, run against recording doubles of the services behind each row.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "dispatch_harness.h"
#include "server_dispatch/input_session.h"
#include "server_dispatch/message_types.h"
#include "server/run_context.h"

using namespace std::chrono_literals;
using dispatch_test::DispatchTest;
using dispatch_test::kPhone;
using nlohmann::json;

namespace {

const std::string kBadMessage = R"({"code":"bad_message","message":"Message must be JSON","type":"error"})";
const std::string kUnknownMessage = R"({"code":"unknown_message","message":"Unsupported message type","type":"error"})";

bool has_entry(const std::vector<std::string>& entries, std::string_view prefix) {
  for (const auto& e : entries) {
    if (e.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// ---- Entry rules -----------------------------------------------------------------------------

struct EntryCase {
  const char* name;
  std::string text;
  bool via_cable;
  std::string token;
  std::vector<std::string> pushes;
};

class EntryRules : public DispatchTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryRules, AnswerExactly) {
  const EntryCase& c = GetParam();
  dispatch(c.text, c.via_cable, c.token);
  EXPECT_EQ(pushes.take_texts(), c.pushes);
  EXPECT_FALSE(has_entry(calls(), "trackpad.handle")) << "no row may run";
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, EntryRules,
    ::testing::Values(
        EntryCase{"UnpairedNotJson", "hello", false, "stranger", {}},
        EntryCase{"UnpairedValidMessage", R"({"type":"trackpad.event","event":"move"})", false, "stranger", {}},
        EntryCase{"UnpairedOverCable", "hello", true, "stranger", {}},
        EntryCase{"EmptyToken", "hello", false, "", {}},
        EntryCase{"NotJson", "hello", false, kPhone, {kBadMessage}},
        EntryCase{"EmptyText", "", false, kPhone, {kBadMessage}},
        EntryCase{"TruncatedJson", R"({"type":"trackpad.event")", true, kPhone, {kBadMessage}},
        EntryCase{"InvalidUtf8InString", "{\"type\":\"trackpad.event\",\"x\":\"\xff\"}", false, kPhone, {kBadMessage}},
        EntryCase{"TwoValues", R"({"type":"device.heartbeat"} {})", false, kPhone, {kBadMessage}},
        EntryCase{"CaseDiffers", R"({"type":"Trackpad.Event"})", false, kPhone, {kUnknownMessage}},
        EntryCase{"NumericType", R"({"type":5})", false, kPhone, {kUnknownMessage}},
        EntryCase{"NullType", R"({"type":null})", false, kPhone, {kUnknownMessage}},
        EntryCase{"NoType", R"({"event":"move"})", false, kPhone, {kUnknownMessage}},
        EntryCase{"Array", R"([{"type":"trackpad.event"}])", false, kPhone, {kUnknownMessage}},
        EntryCase{"Number", "42", false, kPhone, {kUnknownMessage}},
        EntryCase{"StringValue", R"("trackpad.event")", false, kPhone, {kUnknownMessage}},
        EntryCase{"LongerName", R"({"type":"trackpad.events"})", false, kPhone, {kUnknownMessage}},
        EntryCase{"TooShortName", R"({"type":"a"})", false, kPhone, {kUnknownMessage}},
        EntryCase{"TooLongName", R"({"type":"computer.control.takeover.x"})", false, kPhone, {kUnknownMessage}},
        EntryCase{"NulInName", std::string("{\"type\":\"trackpad.event\\u0000\"}"), false, kPhone, {kUnknownMessage}},
        EntryCase{"UsbRequestOverCable", R"({"type":"display.usb.request"})", true, kPhone, {kUnknownMessage}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageTypes, EveryNameIsFoundAndOnlyExactly) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < server::kMessageTypeCount; ++i) {
    auto type = static_cast<server::MessageType>(i);
    std::string_view name = server::message_type_name(type);
    names.insert(name);
    ASSERT_EQ(server::find_message_type(name), type) << name;
    std::string upper(name);
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    EXPECT_EQ(server::find_message_type(upper), std::nullopt) << upper;
    EXPECT_EQ(server::find_message_type(name.substr(0, name.size() - 1)), std::nullopt);
    EXPECT_EQ(server::find_message_type(std::string(name) + " "), std::nullopt);
  }
  EXPECT_EQ(names.size(), server::kMessageTypeCount);
}

TEST_F(DispatchTest, EveryTableTypeIsKnownOverBothConnections) {
  for (std::size_t i = 0; i < server::kMessageTypeCount; ++i) {
    const auto type = static_cast<server::MessageType>(i);
    for (bool cable : {false, true}) {
      if (cable && type == server::MessageType::display_usb_request) continue;
      json message = {{"type", server::message_type_name(type)}};
      dispatch(message.dump(), cable);
      for (const auto& push : pushes.take()) {
        EXPECT_NE(push.value("code", ""), "unknown_message") << message.dump() << (cable ? " cable" : " network");
        EXPECT_NE(push.value("code", ""), "bad_message");
      }
    }
  }
}

// ---- Rows served by other modules ------------------------------------------------------------

struct RoutedCase {
  std::string type;
  bool via_cable;
  std::string call;
};

class RoutedRows : public DispatchTest, public ::testing::WithParamInterface<RoutedCase> {};

TEST_P(RoutedRows, ReachTheirModuleWithTheConnectionKind) {
  const RoutedCase& c = GetParam();
  dispatch(json{{"type", c.type}, {"action", "start"}}.dump(), c.via_cable);
  EXPECT_EQ(calls(), std::vector<std::string>{c.call});
  EXPECT_TRUE(pushes.take().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, RoutedRows,
    ::testing::Values(RoutedCase{"display.control", false, "row.screen display.control phone-token network"},
                      RoutedCase{"display.control", true, "row.screen display.control phone-token cable"},
                      RoutedCase{"display.status", true, "row.screen display.status phone-token cable"},
                      RoutedCase{"display.usb.request", false, "row.screen display.usb.request phone-token network"},
                      RoutedCase{"camera.status", false, "row.screen camera.status phone-token network"},
                      RoutedCase{"camera.audio.request", true, "row.screen camera.audio.request phone-token cable"},
                      RoutedCase{"camera.audio.status", false, "row.screen camera.audio.status phone-token network"},
                      RoutedCase{"client.hello", true, "row.computer client.hello phone-token cable"},
                      RoutedCase{"computer.displays.get", false,
                                 "row.computer computer.displays.get phone-token network"},
                      RoutedCase{"computer.pointer", false, "row.computer computer.pointer phone-token network"},
                      RoutedCase{"computer.control.takeover", false,
                                 "row.computer computer.control.takeover phone-token network"},
                      RoutedCase{"computer.route", false, "row.computer computer.route phone-token network"}));

TEST_F(DispatchTest, RowsOfModulesNotInstalledDoNothing) {
  set.other_modules = false;
  install();
  for (const char* type : {"display.control", "camera.status", "client.hello", "computer.key", "computer.peers"}) {
    dispatch(json{{"type", type}}.dump(), true);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(pushes.take().empty());
}

TEST_F(DispatchTest, HeartbeatChangesNothingAndSendsNothing) {
  dispatch(R"({"type":"device.heartbeat","active":true,"command":"next"})");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_FALSE(server::is_trackpad_input_hot(state));
}

TEST_F(DispatchTest, TouchInputReachesTheDisplayOnlyOverACable) {
  set.displays->add_display(kPhone);
  const std::string touch = R"({"type":"touch.input","action":"down","touches":[{"x":10,"y":20}]})";
  dispatch(touch, false);
  EXPECT_TRUE(calls().empty());
  dispatch(touch, true);
  EXPECT_EQ(calls(), std::vector<std::string>{"display.touch phone-token down 10.0 20.0 1.0 button=- seq=-"});
  EXPECT_TRUE(pushes.take().empty());
}

// ---- Trackpad, keyboard and controller input -------------------------------------------------

struct InputCase {
  const char* name;
  std::string text;
  std::function<void(DispatchTest&)> arrange;
  std::string call;      // the service call expected (prefix), or empty
  std::string log_line;  // the exact log line expected, or empty for none
  bool hot;              // trackpad input is hot afterwards
};

class InputRows : public DispatchTest, public ::testing::WithParamInterface<InputCase> {
 protected:
  void SetUp() override {
    if (GetParam().arrange) GetParam().arrange(*this);
    DispatchTest::SetUp();
  }
};

TEST_P(InputRows, CallTheirServiceLogErrorsAndSendNothing) {
  const InputCase& c = GetParam();
  dispatch(c.text);
  if (c.call.empty()) {
    EXPECT_TRUE(calls().empty());
  } else {
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].rfind(c.call, 0), 0u) << calls()[0];
  }
  if (c.log_line.empty()) {
    EXPECT_TRUE(logs.lines().empty());
  } else {
    EXPECT_EQ(logs.lines(), std::vector<std::string>{c.log_line});
  }
  EXPECT_EQ(server::is_trackpad_input_hot(state), c.hot);
  EXPECT_TRUE(pushes.take().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, InputRows,
    ::testing::Values(
        InputCase{"TrackpadEvent", R"({"type":"trackpad.event","event":"move","dx":1.5,"dy":-2})", nullptr,
                  R"(trackpad.handle phone-token {"dx":1.5,"dy":-2,"event":"move","type":"trackpad.event"})", "",
                  true},
        InputCase{"TrackpadEventRefused", R"({"type":"trackpad.event","event":"fly"})",
                  [](DispatchTest& t) { t.trackpad->error = "invalid trackpad event: unknown \"fly\"\nnext"; },
                  "trackpad.handle",
                  R"([brisquell] trackpad.event failed: invalid trackpad event: unknown "fly"\nnext)", true},
        InputCase{"TrackpadWorkerMissing", R"({"type":"trackpad.event","event":"move"})",
                  [](DispatchTest& t) { t.state.trackpad_input = nullptr; }, "",
                  "[brisquell] trackpad.event failed: trackpad worker unavailable: the trackpad worker is not running",
                  true},
        InputCase{"KeyboardMissing", R"({"type":"keyboard.event","event":"reset"})", nullptr, "",
                  "[brisquell] keyboard.event failed: remote keyboard worker unavailable: the remote keyboard is not "
                  "running",
                  true},
        InputCase{"GamepadState", R"({"type":"gamepad.state","seq":3,"buttons":["a"]})", nullptr,
                  "gamepad.handle phone-token", "", false},
        InputCase{"GamepadStateRefused", R"({"type":"gamepad.state","seq":"x"})",
                  [](DispatchTest& t) { t.gamepad->handle_error = "field \"seq\" must be an unsigned integer"; },
                  "gamepad.handle",
                  R"([brisquell] gamepad.state failed: field "seq" must be an unsigned integer)", false},
        InputCase{"GamepadMissing", R"({"type":"gamepad.state","seq":1})",
                  [](DispatchTest& t) { t.state.gamepad_input = nullptr; }, "",
                  "[brisquell] gamepad.state failed: virtual controller worker is unavailable", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, LongErrorTextsAreCutInTheLog) {
  trackpad->error = "invalid trackpad event: " + std::string(100000, 'x');
  dispatch(R"({"type":"trackpad.event","event":"move"})");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_LT(logs.lines()[0].size(), 300u);
  EXPECT_NE(logs.lines()[0].find("(100024 bytes)"), std::string::npos) << logs.lines()[0];
}

TEST_F(DispatchTest, TrackpadAndKeyboardKeepInputHotForThreeSecondsGamepadDoesNot) {
  fixtures::ScopedManualClock clock;
  for (const char* text : {R"({"type":"trackpad.event","event":"move"})", R"({"type":"keyboard.event","event":"reset"})"}) {
    dispatch(text);
    clock->advance(2s);
    EXPECT_TRUE(server::is_trackpad_input_hot(state)) << text;
    clock->advance(1s);
    EXPECT_FALSE(server::is_trackpad_input_hot(state)) << text;
    EXPECT_FALSE(state.trackpad_active_until->lock()->has_value()) << "an expired deadline is cleared";
  }
  dispatch(R"({"type":"gamepad.state","seq":1})");
  EXPECT_FALSE(server::is_trackpad_input_hot(state));
}

// ---- trackpad.mode ---------------------------------------------------------------------------

class TrackpadModeFlag : public DispatchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TrackpadModeFlag, OnlyTheLiteralTrueEntersEverythingElseLeaves) {
  dispatch(R"({"type":"trackpad.mode","active":true})");
  EXPECT_TRUE(state.trackpad_clients->lock()->contains(kPhone));
  EXPECT_TRUE(pushes.take().empty());

  dispatch(R"({"type":"trackpad.mode")" + GetParam() + "}");
  EXPECT_FALSE(state.trackpad_clients->lock()->contains(kPhone));
  EXPECT_EQ(calls(), std::vector<std::string>{"trackpad.release phone-token"});
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.snapshot");
  EXPECT_EQ(sent[0]["targetToken"], kPhone);
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, TrackpadModeFlag,
                         ::testing::Values(R"(,"active":"true")", R"(,"active":1)", R"(,"active":null)", "",
                                           R"(,"active":false)", R"(,"active":[true])"));

// ---- gamepad.mode ----------------------------------------------------------------------------

struct GamepadModeCase {
  const char* name;
  std::string active;  // the JSON of "active", empty for none
  fixtures::DispatchGamepad::Activation activation;
  bool gamepad_present;
  std::string call;
  json reply;  // without "type" and "targetToken"
};

class GamepadMode : public DispatchTest, public ::testing::WithParamInterface<GamepadModeCase> {};

TEST_P(GamepadMode, AnswersTheSenderWithTheControllerStatus) {
  const GamepadModeCase& c = GetParam();
  gamepad->activation = c.activation;
  if (!c.gamepad_present) state.gamepad_input = nullptr;
  dispatch(R"({"type":"gamepad.mode")" + (c.active.empty() ? "" : R"(,"active":)" + c.active) + "}");
  EXPECT_EQ(calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  json expected = c.reply;
  expected["type"] = "gamepad.status";
  expected["targetToken"] = kPhone;
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], expected);
}

using Activation = fixtures::DispatchGamepad::Activation;
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, GamepadMode,
    ::testing::Values(
        GamepadModeCase{"Activated", "true", Activation::ready, true, "gamepad.activate phone-token",
                        {{"active", true}, {"available", true}, {"message", nullptr}}},
        GamepadModeCase{"NotReady", "true", Activation::refused, true, "gamepad.activate phone-token",
                        {{"active", false}, {"available", false}, {"message", "virtual controller did not become ready"}}},
        GamepadModeCase{"TaskFailed", "true", Activation::throws, true, "gamepad.activate phone-token",
                        {{"active", false},
                         {"available", false},
                         {"message", "virtual controller task failed: worker thread gone"}}},
        GamepadModeCase{"Released", "false", Activation::ready, true, "gamepad.deactivate phone-token",
                        {{"active", false}, {"available", true}, {"message", nullptr}}},
        GamepadModeCase{"StringTrueReleases", R"("true")", Activation::ready, true, "gamepad.deactivate phone-token",
                        {{"active", false}, {"available", true}, {"message", nullptr}}},
        GamepadModeCase{"MissingReleases", "", Activation::ready, true, "gamepad.deactivate phone-token",
                        {{"active", false}, {"available", true}, {"message", nullptr}}},
        GamepadModeCase{"NoController", "true", Activation::ready, false, "",
                        {{"active", false}, {"available", false}, {"message", "virtual controller worker is unavailable"}}},
        GamepadModeCase{"NoControllerRelease", "false", Activation::ready, false, "",
                        {{"active", false}, {"available", true}, {"message", nullptr}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- clipboard.update ------------------------------------------------------------------------

struct ClipboardCase {
  const char* name;
  std::string fields;
  std::optional<std::string> refusal;
  bool bridge_present;
  std::string call;                 // empty: the bridge is not called
  std::optional<std::string> code;  // error push expected
};

class ClipboardUpdate : public DispatchTest, public ::testing::WithParamInterface<ClipboardCase> {};

TEST_P(ClipboardUpdate, AppliesOrAnswersTheSenderWithTheRefusal) {
  const ClipboardCase& c = GetParam();
  clipboard->refusal = c.refusal;
  if (!c.bridge_present) state.clipboard_bridge = nullptr;
  dispatch(R"({"type":"clipboard.update")" + c.fields + "}");
  EXPECT_EQ(calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  auto sent = pushes.take();
  if (!c.code) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"type", "error"},
                           {"code", *c.code},
                           {"message", "Clipboard update was rejected"},
                           {"targetToken", kPhone}}));
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ClipboardUpdate,
    ::testing::Values(
        ClipboardCase{"DefaultSource", R"(,"id":"clip-0001","text":"hello")", {}, true,
                      "clipboard.apply clip-0001 hello desktop", {}},
        ClipboardCase{"GivenSource", R"(,"id":"clip-0001","text":"hello","source":"android")", {}, true,
                      "clipboard.apply clip-0001 hello android", {}},
        ClipboardCase{"SourceNotText", R"(,"id":"clip-0001","text":"hello","source":7)", {}, true,
                      "clipboard.apply clip-0001 hello desktop", {}},
        ClipboardCase{"MissingText", R"(,"id":"x")", {}, true, "", {}},
        ClipboardCase{"TextNotString", R"(,"id":"clip-0001","text":5)", {}, true, "", {}},
        ClipboardCase{"MissingId", R"(,"text":"hello")", {}, true, "", {}},
        ClipboardCase{"Refused", R"(,"id":"clip-0001","text":"hello")", "clipboard_sharing_disabled", true,
                      "clipboard.apply clip-0001 hello desktop", "clipboard_sharing_disabled"},
        ClipboardCase{"NoBridge", R"(,"id":"clip-0001","text":"hello")", {}, false, "", "clipboard_unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- button.invoke ---------------------------------------------------------------------------

TEST_F(DispatchTest, ButtonInvokeWithoutTextButtonIdDoesNothing) {
  for (const char* text : {R"({"type":"button.invoke"})", R"({"type":"button.invoke","buttonId":3})",
                           R"({"type":"button.invoke","buttonId":null})"}) {
    dispatch(text);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(pushes.take().empty());
}

TEST_F(DispatchTest, ButtonsWithoutTheDeckAreRefused) {
  dispatch(R"({"type":"button.invoke","buttonId":"mute"})");
  EXPECT_EQ(pushes.take_texts(),
            std::vector<std::string>{
                R"({"code":"deck_action_invalid","message":"Deck buttons are not available on this desktop.","type":"error"})"});
  EXPECT_TRUE(calls().empty());
}

// ---- deck.page.select ------------------------------------------------------------------------

class DeckPageSelect : public DispatchTest {
 protected:
  DeckPageSelect() {
    auto model = state.lock_model();
    auto& app = model->app_state;
    app.profiles = {server::Profile{"default", "Daily", "main", {{"main", "Main", 4, {}}, {"extra", "Extra", 3, {}}}},
                    server::Profile{"stream", "Streaming", "scenes", {{"scenes", "Scenes", 4, {}}}}};
    app.active_profile_id = "default";
  }
};

TEST_F(DeckPageSelect, SwitchesThePageOfTheActiveProfileAndPatches) {
  dispatch(R"({"type":"deck.page.select","pageId":"extra"})");
  EXPECT_TRUE(calls().empty());
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.patch");
  ASSERT_EQ(sent[0]["state"].size(), 1u);
  EXPECT_EQ(sent[0]["state"]["profiles"][0]["activePageId"], "extra");
  EXPECT_EQ(sent[0]["state"]["profiles"][1]["activePageId"], "scenes");
  EXPECT_EQ(state.lock_model()->app_state.profiles[0].active_page_id, "extra");
}

TEST_F(DeckPageSelect, PagesOfOtherProfilesUnknownPagesAndMissingIdsChangeNothing) {
  for (const char* text : {R"({"type":"deck.page.select","pageId":"scenes"})",
                           R"({"type":"deck.page.select","pageId":"nowhere"})", R"({"type":"deck.page.select"})",
                           R"({"type":"deck.page.select","pageId":["extra"]})"}) {
    dispatch(text);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_EQ(state.lock_model()->app_state.profiles[0].active_page_id, "main");
}

TEST_F(DeckPageSelect, AnActiveProfileThatDoesNotExistChangesNothing) {
  state.lock_model()->app_state.active_profile_id = "vanished";
  dispatch(R"({"type":"deck.page.select","pageId":"extra"})");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(pushes.take().empty());
}

// ---- media.control ---------------------------------------------------------------------------

TEST_F(DispatchTest, MediaCommandWithoutTheMediaFeatureIsUndeliveredAndPatchesTheMusic) {
  dispatch(R"({"type":"media.control","command":"play_pause"})");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[brisquell] media.control command=play_pause sent=false"});
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.patch");
  ASSERT_EQ(sent[0]["state"].size(), 1u);
  EXPECT_EQ(sent[0]["state"]["music"]["isPlaying"], false);
}

struct MediaFallbackCase {
  const char* name;
  std::string fields;
  std::function<void(DispatchTest&)> arrange;
  std::string log_line;
};

class MediaFallback : public DispatchTest, public ::testing::WithParamInterface<MediaFallbackCase> {
 protected:
  void SetUp() override {
    if (GetParam().arrange) GetParam().arrange(*this);
    DispatchTest::SetUp();
  }
};

TEST_P(MediaFallback, CountsAsUndeliveredAndStillPatchesTheMusic) {
  dispatch(R"({"type":"media.control")" + GetParam().fields + "}");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{GetParam().log_line});
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["state"].contains("music"));
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, MediaFallback,
    ::testing::Values(
        MediaFallbackCase{"MissingCommand", "", nullptr, "[brisquell] media.control command= sent=false"},
        MediaFallbackCase{"CommandNotText", R"(,"command":{"x":1})", nullptr,
                          "[brisquell] media.control command= sent=false"},
        MediaFallbackCase{"OutsideTextEscaped", R"(,"command":"next\nsent=true")", nullptr,
                          R"([brisquell] media.control command=next\nsent=true sent=false)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- blackberry.media.get --------------------------------------------------------------------

TEST_F(DispatchTest, LegacyMediaFeedWithoutTheMediaFeatureAnswersNothing) {
  dispatch(R"({"type":"blackberry.media.get"})");
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_TRUE(calls().empty());
}

// ---- Rows registered by features -------------------------------------------------------------

TEST_F(DispatchTest, ARegisteredRowReplacesTheUnavailableAnswer) {
  auto keyboard = std::make_shared<fixtures::RecordingFeature>(set.log, "keyboard");
  keyboard->row_types.emplace_back("keyboard.event", "row.keyboard");
  auto list = set.features();
  list.push_back(keyboard);
  attached.stop();
  state.features.reset();
  attached = fixtures::attach_features(state, list);
  dispatch(R"({"type":"keyboard.event","event":"reset"})", true);
  EXPECT_EQ(calls(), std::vector<std::string>{"row.keyboard keyboard.event phone-token cable"});
  EXPECT_TRUE(logs.lines().empty()) << "no unavailable line for a served type";
}

// ---- Ordering and blocking work --------------------------------------------------------------

// A session's reader: handles its messages one after the other, awaiting each.
boost::asio::awaitable<void> session(server::RunContext ctx, std::string token, std::vector<std::string> messages) {
  for (const auto& m : messages) co_await server::handle_client_message(ctx, token, m, false);
}

TEST_F(DispatchTest, SlowBlockingWorkDelaysTheSameDeviceOnlyAndNeverTheRuntime) {
  fixtures::pair_device(state, "tablet-token", "tablet-1");
  auto gate = std::make_shared<fixtures::Gate>();
  gamepad->activation_gate = gate;

  boost::asio::io_context runtime;  // one thread: a blocked task would stop everything
  const server::RunContext ctx = fixtures::run_context(state);
  boost::asio::co_spawn(runtime,
                        session(ctx, kPhone,
                                {R"({"type":"gamepad.mode","active":true})",
                                 R"({"type":"trackpad.event","event":"move","dx":1})"}),
                        boost::asio::detached);
  std::thread runner([&] { runtime.run(); });
  ASSERT_TRUE(gate->wait_for_arrival());
  boost::asio::co_spawn(runtime, session(ctx, "tablet-token", {R"({"type":"trackpad.event","event":"move","dx":2})"}),
                        boost::asio::detached);
  EXPECT_TRUE(fixtures::eventually([&] { return has_entry(calls(), "trackpad.handle tablet-token"); }))
      << "another device's message must not wait for the controller's activation";
  EXPECT_FALSE(has_entry(calls(), "trackpad.handle phone-token")) << "the same device's next message waits";
  gate->open();
  runner.join();
  auto entries = calls();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().rfind("trackpad.handle phone-token", 0), 0u);
}

}  // namespace
