// The program's own features (the composition root's list) before any of them attaches, so
// that no worker runs: every type they own has its row already, and each row answers its
// feature's "unavailable" sentence through the real client-message dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "desktop_app/desktop_app.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/dispatcher.h"
#include "server_dispatch/input_session.h"

namespace {

using nlohmann::json;

constexpr const char* kPhone = "phone-token";

class UnstartedProgram : public ::testing::Test {
 protected:
  UnstartedProgram() { state.features = std::make_shared<const server::Features>(desktop_app::program_features()); }

  void dispatch(const std::string& text, bool via_cable) {
    boost::asio::io_context runtime;
    const server::RunContext ctx = fixtures::run_context(state);
    bool finished = false;
    boost::asio::co_spawn(runtime, server::handle_client_message(ctx, kPhone, text, via_cable),
                          [&](std::exception_ptr e) { finished = !e; });
    runtime.run();
    ASSERT_TRUE(finished);
  }

  fixtures::TempConfigDir config;
  server::CompanionState state = fixtures::paired_state(kPhone);
  fixtures::PushCollector pushes{state};
  fixtures::LogCapture logs;
};

TEST_F(UnstartedProgram, TheInputDeckMediaAndTouchTypesHaveTheirRowsBeforeAnythingAttaches) {
  for (const char* type : {"trackpad.mode", "trackpad.event", "keyboard.event", "gamepad.mode", "gamepad.state",
                           "clipboard.update", "button.invoke", "deck.page.select", "media.control", "touch.input"})
    EXPECT_TRUE(state.features->row(type)) << type;
  EXPECT_FALSE(state.features->row("device.heartbeat")) << "the heartbeat is the server's own";
}

struct UnavailableCase {
  const char* name;
  json message;
  bool via_cable;
  std::vector<json> pushes;         // "targetToken" is the phone's wherever it is given
  std::vector<std::string> logs;    // exact lines
  bool hot;                         // input counts as hot afterwards
};

class UnavailableRows : public UnstartedProgram, public ::testing::WithParamInterface<UnavailableCase> {};

TEST_P(UnavailableRows, AnswerTheirFeaturesSentence) {
  const UnavailableCase& c = GetParam();
  dispatch(c.message.dump(), c.via_cable);
  EXPECT_EQ(pushes.take(), c.pushes);
  EXPECT_EQ(logs.lines(), c.logs);
  EXPECT_EQ(server::is_trackpad_input_hot(state), c.hot);
}

INSTANTIATE_TEST_SUITE_P(
    Program, UnavailableRows,
    ::testing::Values(
        UnavailableCase{"TrackpadEvent",
                        {{"type", "trackpad.event"}, {"event", "move"}, {"dx", 1}, {"dy", 2}},
                        false,
                        {},
                        {"[brisquell] trackpad.event failed: trackpad worker unavailable: the trackpad worker is not "
                         "running"},
                        true},
        UnavailableCase{"KeyboardEvent",
                        {{"type", "keyboard.event"}, {"event", "reset"}},
                        true,
                        {},
                        {"[brisquell] keyboard.event failed: remote keyboard worker unavailable: the remote keyboard is "
                         "not running"},
                        true},
        UnavailableCase{"GamepadModeOn",
                        {{"type", "gamepad.mode"}, {"active", true}},
                        false,
                        {{{"type", "gamepad.status"},
                          {"targetToken", kPhone},
                          {"active", false},
                          {"available", false},
                          {"message", "virtual controller worker is unavailable"}}},
                        {},
                        false},
        UnavailableCase{"GamepadModeOff",
                        {{"type", "gamepad.mode"}, {"active", false}},
                        false,
                        {{{"type", "gamepad.status"},
                          {"targetToken", kPhone},
                          {"active", false},
                          {"available", true},
                          {"message", nullptr}}},
                        {},
                        false},
        UnavailableCase{"GamepadState",
                        {{"type", "gamepad.state"}, {"seq", 1}},
                        true,
                        {},
                        {"[brisquell] gamepad.state failed: virtual controller worker is unavailable"},
                        false},
        UnavailableCase{"ClipboardUpdate",
                        {{"type", "clipboard.update"}, {"id", "clip-0001"}, {"text", "hello"}},
                        false,
                        {{{"type", "error"},
                          {"code", "clipboard_unavailable"},
                          {"message", "Clipboard update was rejected"},
                          {"targetToken", kPhone}}},
                        {},
                        false},
        UnavailableCase{"ClipboardUpdateWithoutText", {{"type", "clipboard.update"}, {"id", "clip-0001"}}, false, {}, {},
                        false},
        UnavailableCase{"TouchWithoutDisplays",
                        {{"type", "touch.input"}, {"action", "down"}, {"touches", {{{"x", 1}, {"y", 2}}}}},
                        true,
                        {},
                        {},
                        false},
        UnavailableCase{"Heartbeat", {{"type", "device.heartbeat"}}, false, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnstartedProgram, TrackpadModeNeedsNoWorker) {
  dispatch(R"({"type":"trackpad.mode","active":true})", false);
  EXPECT_TRUE(fixtures::in_trackpad_mode(state, kPhone));
  EXPECT_TRUE(server::is_trackpad_input_hot(state));
  dispatch(R"({"type":"trackpad.mode","active":false})", false);
  EXPECT_FALSE(fixtures::in_trackpad_mode(state, kPhone));
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.snapshot");
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
