// The game controller as a feature, through the real client-message dispatcher and the service
// it offers: "gamepad.mode" answered to the sender, "gamepad.state" handed to the worker, the
// unavailable answers while the worker is not running, and the controller taken back from a
// device that goes away.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/dispatch_harness.h"
#include "gamepad/gamepad_input.h"

using dispatch_test::DispatchTest;
using dispatch_test::kPhone;
using nlohmann::json;

namespace {

// ---- gamepad.mode ----------------------------------------------------------------------------

struct ModeCase {
  const char* name;
  std::string active;  // the JSON of "active", empty for none
  fixtures::DispatchGamepad::Activation activation;
  bool running;
  std::string call;
  json reply;  // without "type" and "targetToken"
};

class GamepadMode : public DispatchTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(GamepadMode, AnswersTheSenderWithTheControllerStatus) {
  const ModeCase& c = GetParam();
  gamepad->activation = c.activation;
  if (!c.running) {
    set.gamepad_running = false;
    install();
  }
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
    GamepadFeature, GamepadMode,
    ::testing::Values(
        ModeCase{"Activated", "true", Activation::ready, true, "gamepad.activate phone-token",
                 {{"active", true}, {"available", true}, {"message", nullptr}}},
        ModeCase{"NotReady", "true", Activation::refused, true, "gamepad.activate phone-token",
                 {{"active", false}, {"available", false}, {"message", "virtual controller did not become ready"}}},
        ModeCase{"TaskFailed", "true", Activation::throws, true, "gamepad.activate phone-token",
                 {{"active", false}, {"available", false}, {"message", "virtual controller task failed: worker thread gone"}}},
        ModeCase{"Released", "false", Activation::ready, true, "gamepad.deactivate phone-token",
                 {{"active", false}, {"available", true}, {"message", nullptr}}},
        ModeCase{"StringTrueReleases", R"("true")", Activation::ready, true, "gamepad.deactivate phone-token",
                 {{"active", false}, {"available", true}, {"message", nullptr}}},
        ModeCase{"MissingReleases", "", Activation::ready, true, "gamepad.deactivate phone-token",
                 {{"active", false}, {"available", true}, {"message", nullptr}}},
        ModeCase{"NoController", "true", Activation::ready, false, "",
                 {{"active", false}, {"available", false}, {"message", "virtual controller worker is unavailable"}}},
        ModeCase{"NoControllerRelease", "false", Activation::ready, false, "",
                 {{"active", false}, {"available", true}, {"message", nullptr}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- gamepad.state ---------------------------------------------------------------------------

struct StateCase {
  const char* name;
  std::string text;
  std::function<void(DispatchTest&)> arrange;
  std::string call;      // the worker call expected (prefix), or empty
  std::string log_line;  // the exact log line expected, or empty for none
};

class GamepadState : public DispatchTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(GamepadState, ReachesTheWorkerLogsErrorsAndSendsNothing) {
  const StateCase& c = GetParam();
  if (c.arrange) c.arrange(*this);
  dispatch(c.text);
  if (c.call.empty()) {
    EXPECT_TRUE(calls().empty());
  } else {
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].rfind(c.call, 0), 0u) << calls()[0];
  }
  EXPECT_EQ(logs.lines(), c.log_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log_line});
  EXPECT_TRUE(pushes.take().empty());
}

INSTANTIATE_TEST_SUITE_P(
    GamepadFeature, GamepadState,
    ::testing::Values(
        StateCase{"Handled", R"({"type":"gamepad.state","seq":3,"buttons":["a"]})", nullptr,
                  "gamepad.handle phone-token", ""},
        StateCase{"Refused", R"({"type":"gamepad.state","seq":"x"})",
                  [](DispatchTest& t) { t.gamepad->handle_error = "field \"seq\" must be an unsigned integer"; },
                  "gamepad.handle", R"([brisquell] gamepad.state failed: field "seq" must be an unsigned integer)"},
        StateCase{"WorkerNotRunning", R"({"type":"gamepad.state","seq":1})",
                  [](DispatchTest& t) {
                    t.set.gamepad_running = false;
                    t.install();
                  },
                  "", "[brisquell] gamepad.state failed: virtual controller worker is unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The service -----------------------------------------------------------------------------

TEST_F(DispatchTest, TheServiceReachesTheWorkerWhileItRunsAndAnswersUnavailableAfter) {
  auto gamepad_calls = [this] {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (c.starts_with("gamepad.")) out.push_back(c);
    return out;
  };
  auto controller = state.features->services().find<gamepad::GamepadInput>();
  ASSERT_TRUE(controller);
  EXPECT_TRUE(controller->handle(json{{"seq", 1}}, kPhone));
  server::release_token(state, kPhone, server::ReleaseReason::session_end);
  const std::vector<std::string> running{"gamepad.handle phone-token", "gamepad.deactivate phone-token"};
  EXPECT_EQ(gamepad_calls(), running);

  attached.stop();  // the end of the program: the worker is let go
  EXPECT_EQ(controller->handle(json{{"seq", 2}}, kPhone).error(), gamepad::kWorkerUnavailable);
  EXPECT_EQ(controller->activate(kPhone).error(), gamepad::kWorkerUnavailable);
  controller->deactivate(kPhone);
  EXPECT_EQ(gamepad_calls(), running) << "nothing reaches a worker let go";
}

}  // namespace
