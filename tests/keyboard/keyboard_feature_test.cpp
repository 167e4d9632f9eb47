// The remote keyboard behind the real client-message dispatcher: the "keyboard.event" row,
// and the release of a departing device's held keys when its session ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <dirent.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "keyboard/keyboard.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "fixtures/keyboard_link.h"
#include "keyboard/report_line.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/dispatcher.h"
#include "server_dispatch/input_session.h"
#include "trackpad/trackpad.h"

namespace {

constexpr const char* kPhone = "phone-token";
constexpr const char* kTablet = "tablet-token";

using keyboard_test_lines::report;

using fixtures::threads_named;

class KeyboardFeature : public ::testing::Test {
 protected:
  KeyboardFeature() {
    platform::sim_reset();
    fixtures::pair_device(state, kTablet, "tablet-1");
    // The trackpad feature offers the input activity keyboard events mark.
    attached = fixtures::attach_features(
        state, {trackpad::feature([]() -> support::Result<trackpad::TrackpadInputHandle> { return nullptr; }),
                keyboard::feature({.start_helper = keyboard.starter()})});
  }

  void dispatch(const std::string& text, const std::string& token = kPhone, bool via_cable = false) {
    boost::asio::io_context runtime;
    const server::RunContext ctx = fixtures::run_context(state);
    bool finished = false;
    boost::asio::co_spawn(runtime, server::handle_client_message(ctx, token, text, via_cable),
                          [&](std::exception_ptr e) {
                            finished = !e;
                          });
    runtime.run();
    ASSERT_TRUE(finished);
  }

  fixtures::RecordingKeyboard keyboard;
  fixtures::TempConfigDir config;
  server::CompanionState state = fixtures::paired_state(kPhone);
  fixtures::PushCollector pushes{state};
  fixtures::LogCapture logs;
  server::AttachedFeatures attached;
};

}  // namespace

TEST_F(KeyboardFeature, KeyboardEventsReachTheKeyboardAndKeepInputHot) {
  dispatch(R"({"type":"keyboard.event","event":"key","key":"c","modifiers":["meta"]})");
  EXPECT_TRUE(server::is_trackpad_input_hot(state));
  dispatch(R"({"type":"keyboard.event","event":"text","text":"Hi"})", kPhone, true);
  EXPECT_EQ(keyboard.wait_for_lines(6), (std::vector<std::string>{report(8, {6}), report(0, {}), report(2, {0x0B}),
                                                                   report(0, {}), report(0, {0x0C}), report(0, {})}));
  EXPECT_TRUE(pushes.take().empty()) << "the device gets no reply";
  EXPECT_FALSE(logs.contains("unavailable"));
}

TEST_F(KeyboardFeature, RefusedEventsAreLoggedAndAnswerNothing) {
  // Refusals are logged at most once a second; the second one comes a second later.
  fixtures::ScopedManualClock clock;
  dispatch(R"({"type":"keyboard.event","event":"key","key":"esc"})");
  clock->advance(std::chrono::seconds(1));
  dispatch(R"({"type":"keyboard.event","event":"spin"})");
  EXPECT_TRUE(logs.contains("[brisquell] keyboard.event failed: unsupported remote keyboard key"));
  EXPECT_TRUE(logs.contains("[brisquell] keyboard.event failed: unsupported remote keyboard event"));
  EXPECT_TRUE(server::is_trackpad_input_hot(state));
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_TRUE(keyboard.lines().empty());
}

TEST_F(KeyboardFeature, AnEndedSessionReleasesThatDevicesHeldKeys) {
  dispatch(R"({"type":"keyboard.event","event":"key_down","key":"meta"})");
  dispatch(R"({"type":"keyboard.event","event":"key_down","key":"shift"})", kTablet);
  keyboard.wait_for_lines(2);
  server::end_input_session(state, kPhone);  // the phone's last cable session
  auto lines = keyboard.wait_for_lines(3);
  EXPECT_EQ(lines, (std::vector<std::string>{report(8, {}), report(10, {}), report(2, {})}));
  // The tablet's WebSocket closes: its shift goes up too.
  server::release_token(state, kTablet, server::ReleaseReason::session_end);
  EXPECT_EQ(keyboard.wait_for_lines(4).back(), report(0, {}));
  for (auto reason : {server::ReleaseReason::revoked, server::ReleaseReason::unpaired}) {
    dispatch(R"({"type":"keyboard.event","event":"key_down","key":"x"})");
    server::release_token(state, kPhone, reason);
  }
  EXPECT_EQ(keyboard.wait_for_lines(8), (std::vector<std::string>{report(8, {}), report(10, {}), report(2, {}),
                                                                  report(0, {}), report(0, {0x1B}), report(0, {}),
                                                                  report(0, {0x1B}), report(0, {})}));
}

// The feature's hold stops and joins both workers; a program built again starts them again.
TEST_F(KeyboardFeature, DroppingTheHoldJoinsItsWorkersEveryTime) {
  attached.stop();
  const int before = threads_named("orbalune-keyboa") + threads_named("orbalune-system");
  for (int round = 0; round < 2; ++round) {
    server::CompanionState program = fixtures::paired_state(kPhone);
    auto held = fixtures::attach_features(program, {keyboard::feature({.start_helper = keyboard.starter()})});
    auto keys = program.features->services().find<keyboard::Keyboard>();
    ASSERT_TRUE(keys) << "the feature offers its service";
    ASSERT_TRUE(keys->queue_system_gesture("system_space_right"));
    ASSERT_TRUE(keys->send_hotkey(nlohmann::json{{"keys", {"primary", "c"}}}));
    state = program;
    dispatch(R"({"type":"keyboard.event","event":"key","key":"a"})");
    EXPECT_EQ(keyboard.wait_for_lines(6 * (round + 1)).size(), 6u * (round + 1));
    EXPECT_EQ(threads_named("orbalune-keyboa") + threads_named("orbalune-system"), before + 2);
    held.stop();
    EXPECT_EQ(threads_named("orbalune-keyboa") + threads_named("orbalune-system"), before);
    EXPECT_EQ(keys->queue_system_gesture("system_space_right").error(), "trackpad system-key worker unavailable")
        << "a keyboard that has stopped refuses work instead of failing";
    EXPECT_FALSE(program.features->services().find<keyboard::Keyboard>()) << "the registry is emptied";
  }
}
