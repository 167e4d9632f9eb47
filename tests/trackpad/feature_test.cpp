// The trackpad as a feature, through the real client-message dispatcher and the services it
// offers: the "trackpad.event" and "trackpad.mode" rows, trackpad mode per device, the hot
// window of input activity, the patches held back from devices in trackpad mode, and the
// worker it starts and joins itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures/dispatch_harness.h"
#include "server/input_activity.h"
#include "server_dispatch/input_session.h"
#include "trackpad/trackpad.h"

using namespace std::chrono_literals;
using dispatch_test::DispatchTest;
using dispatch_test::kPhone;
using nlohmann::json;

namespace {

constexpr const char* kTablet = "tablet-token";

std::shared_ptr<trackpad::TrackpadService> service(const server::CompanionState& state) {
  auto found = fixtures::trackpad_service(state);
  EXPECT_TRUE(found) << "the trackpad feature offers its service";
  return found;
}

bool hot(const server::CompanionState& state) { return server::is_trackpad_input_hot(state); }

// ---- trackpad.event --------------------------------------------------------------------------

struct EventCase {
  const char* name;
  std::string text;
  std::function<void(DispatchTest&)> arrange;
  std::string call;      // the worker call expected (prefix), or empty
  std::string log_line;  // the exact log line expected, or empty for none
};

class TrackpadEventRow : public DispatchTest, public ::testing::WithParamInterface<EventCase> {
 protected:
  void SetUp() override {
    if (GetParam().arrange) GetParam().arrange(*this);
  }
};

TEST_P(TrackpadEventRow, ReachesTheWorkerLogsErrorsKeepsInputHotAndSendsNothing) {
  const EventCase& c = GetParam();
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
  EXPECT_TRUE(hot(state));
  EXPECT_TRUE(pushes.take().empty());
}

INSTANTIATE_TEST_SUITE_P(
    TrackpadFeature, TrackpadEventRow,
    ::testing::Values(
        EventCase{"Handled", R"({"type":"trackpad.event","event":"move","dx":1.5,"dy":-2})", nullptr,
                  R"(trackpad.handle phone-token {"dx":1.5,"dy":-2,"event":"move","type":"trackpad.event"})", ""},
        EventCase{"Refused", R"({"type":"trackpad.event","event":"fly"})",
                  [](DispatchTest& t) { t.trackpad->error = "invalid trackpad event: unknown \"fly\"\nnext"; },
                  "trackpad.handle", R"([brisquell] trackpad.event failed: invalid trackpad event: unknown "fly"\nnext)"},
        EventCase{"WorkerNotRunning", R"({"type":"trackpad.event","event":"move"})",
                  [](DispatchTest& t) {
                    t.set.trackpad_running = false;
                    t.install();
                  },
                  "", "[brisquell] trackpad.event failed: trackpad worker unavailable: the trackpad worker is not running"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, LongTrackpadErrorsAreCutInTheLog) {
  trackpad->error = "invalid trackpad event: " + std::string(100000, 'x');
  dispatch(R"({"type":"trackpad.event","event":"move"})");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_LT(logs.lines()[0].size(), 300u);
  EXPECT_NE(logs.lines()[0].find("(100024 bytes)"), std::string::npos) << logs.lines()[0];
}

TEST_F(DispatchTest, TrackpadInputStaysHotForThreeSecondsGamepadInputDoesNotCount) {
  fixtures::ScopedManualClock clock;
  dispatch(R"({"type":"trackpad.event","event":"move"})");
  clock->advance(2s);
  EXPECT_TRUE(hot(state));
  clock->advance(1s);
  EXPECT_FALSE(hot(state));
  dispatch(R"({"type":"gamepad.state","seq":1})");
  EXPECT_FALSE(hot(state));
}

// ---- trackpad.mode ---------------------------------------------------------------------------

class TrackpadModeFlag : public DispatchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TrackpadModeFlag, OnlyTheLiteralTrueEntersEverythingElseLeaves) {
  dispatch(R"({"type":"trackpad.mode","active":true})");
  EXPECT_TRUE(fixtures::in_trackpad_mode(state, kPhone));
  EXPECT_TRUE(pushes.take().empty());

  dispatch(R"({"type":"trackpad.mode")" + GetParam() + "}");
  EXPECT_FALSE(fixtures::in_trackpad_mode(state, kPhone));
  EXPECT_EQ(calls(), std::vector<std::string>{"trackpad.release phone-token"});
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.snapshot");
  EXPECT_EQ(sent[0]["targetToken"], kPhone);
}

INSTANTIATE_TEST_SUITE_P(TrackpadFeature, TrackpadModeFlag,
                         ::testing::Values(R"(,"active":"true")", R"(,"active":1)", R"(,"active":null)", "",
                                           R"(,"active":false)", R"(,"active":[true])"));

TEST_F(DispatchTest, EnteringTwiceAndLeavingOnceSendsOneSnapshotToTheToken) {
  auto trackpad_mode = service(state);
  trackpad_mode->set_mode(state, kPhone, true);
  trackpad_mode->set_mode(state, kPhone, true);
  EXPECT_TRUE(trackpad_mode->in_mode(kPhone));
  EXPECT_TRUE(hot(state));
  EXPECT_TRUE(pushes.take().empty()) << "entering sends nothing";

  trackpad_mode->set_mode(state, kPhone, false);
  EXPECT_FALSE(trackpad_mode->in_mode(kPhone)) << "entering twice counts once";
  EXPECT_EQ(calls(), std::vector<std::string>{"trackpad.release phone-token"});
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.snapshot");
  EXPECT_EQ(sent[0]["targetToken"], kPhone);
  EXPECT_EQ(sent[0]["state"]["desktopPlatform"], "macos");
  EXPECT_TRUE(sent[0]["state"].contains("devices"));
}

TEST_F(DispatchTest, LeavingWithoutEnteringReleasesTheStreamButSendsNoSnapshot) {
  service(state)->set_mode(state, kPhone, false);
  EXPECT_EQ(calls(), std::vector<std::string>{"trackpad.release phone-token"});
  EXPECT_TRUE(pushes.take().empty());
}

TEST_F(DispatchTest, OnlyTheLastDeviceLeavingTrackpadModeEndsTheHotWindow) {
  fixtures::ScopedManualClock clock;
  auto trackpad_mode = service(state);
  trackpad_mode->set_mode(state, kPhone, true);
  trackpad_mode->set_mode(state, kTablet, true);
  trackpad_mode->set_mode(state, kTablet, false);
  EXPECT_TRUE(hot(state));
  trackpad_mode->set_mode(state, kPhone, false);
  EXPECT_FALSE(hot(state)) << "well within three seconds";
  dispatch(R"({"type":"trackpad.event","event":"move"})");
  EXPECT_TRUE(hot(state)) << "a later event makes input hot again";
}

TEST_F(DispatchTest, TheHotWindowIsThreeSecondsFromTheLatestMark) {
  fixtures::ScopedManualClock clock;
  auto activity = state.features->services().find<server::InputActivity>();
  ASSERT_TRUE(activity);
  EXPECT_FALSE(activity->hot());
  activity->mark();
  clock->advance(2999ms);
  EXPECT_TRUE(activity->hot());
  activity->mark();  // renewed
  clock->advance(2999ms);
  EXPECT_TRUE(activity->hot());
  clock->advance(1ms);
  EXPECT_FALSE(activity->hot());
  EXPECT_FALSE(activity->hot()) << "an expired window stays over";
}

TEST_F(DispatchTest, TrackpadModeWithoutTheWorkerStillTracksDevices) {
  set.trackpad_running = false;
  install();
  auto trackpad_mode = service(state);
  trackpad_mode->set_mode(state, kPhone, true);
  EXPECT_TRUE(trackpad_mode->in_mode(kPhone));
  trackpad_mode->set_mode(state, kPhone, false);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(pushes.take().size(), 1u);
  EXPECT_EQ(trackpad_mode->handle(json{{"event", "move"}}, kPhone).error(), trackpad::kWorkerNotRunning);
}

TEST_F(DispatchTest, ADeviceThatGoesAwayLeavesTrackpadMode) {
  service(state)->set_mode(state, kPhone, true);
  server::release_token(state, kPhone, server::ReleaseReason::session_end);
  EXPECT_FALSE(fixtures::in_trackpad_mode(state, kPhone));
  EXPECT_EQ(pushes.take().size(), 1u) << "its snapshot";
}

// ---- Patches held back from devices in trackpad mode -----------------------------------------

struct HoldCase {
  const char* name;
  server::PushEnvelope push;
  bool in_mode;
  bool hot;
  bool held;
};

server::PushEnvelope patch(std::vector<std::string> keys, bool state_object = true) {
  server::PushEnvelope e;
  e.json = true;
  e.type = "state.patch";
  e.state_object = state_object;
  e.state_keys = std::move(keys);
  return e;
}

class HeldBack : public DispatchTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HeldBack, MediaAndSystemPatchesWaitWhileInputIsHot) {
  const HoldCase& c = GetParam();
  fixtures::ScopedManualClock clock;
  if (c.in_mode) service(state)->set_mode(state, kPhone, true);
  if (!c.hot) clock->advance(3s);
  EXPECT_EQ(hot(state), c.hot);
  EXPECT_EQ(state.features->holds_back_push(state, kPhone, c.push), c.held);
  EXPECT_FALSE(state.features->holds_back_push(state, kTablet, c.push)) << "another device is not in trackpad mode";
}

server::PushEnvelope desktop_only(server::PushEnvelope e) {
  e.desktop_only = true;
  return e;
}
server::PushEnvelope typed(const char* type) {
  server::PushEnvelope e;
  e.json = true;
  e.type = type;
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    TrackpadFeature, HeldBack,
    ::testing::Values(HoldCase{"MusicWhileHot", patch({"music"}), true, true, true},
                      HoldCase{"MusicLyricsSystemWhileHot", patch({"lyrics", "music", "system"}), true, true, true},
                      HoldCase{"MusicOnceCold", patch({"music"}), true, false, false},
                      HoldCase{"SystemAloneEvenCold", patch({"system"}), true, false, true},
                      HoldCase{"NoPartsEvenCold", patch({}), true, false, true},
                      HoldCase{"StateNotAnObject", patch({}, false), true, false, true},
                      HoldCase{"AnotherPartGoes", patch({"music", "profiles"}), true, true, false},
                      HoldCase{"OtherTypesGo", typed("music.update"), true, true, false},
                      HoldCase{"NotJsonGoes", server::PushEnvelope{}, true, true, false},
                      HoldCase{"DesktopOnlyIsTheFiltersOwn", desktop_only(patch({"music"})), true, true, false},
                      HoldCase{"NotInTrackpadMode", patch({"music"}), false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The worker the feature starts itself ----------------------------------------------------

// True while a thread of this process has the given name.
bool thread_running(std::string_view name) { return std::ranges::count(fixtures::thread_names(), name) > 0; }

TEST(TrackpadWorkerHold, TheFeaturesOwnWorkerIsJoinedWhenItsHoldGoes) {
  fixtures::TempConfigDir config;
  server::CompanionState state = fixtures::paired_state(kPhone);
  auto attached = fixtures::attach_features(state, {trackpad::feature()});
  auto trackpad_input = fixtures::trackpad_service(state);
  ASSERT_TRUE(trackpad_input);
  EXPECT_TRUE(trackpad_input->handle(json{{"event", "move"}, {"dx", 1}, {"dy", 1}}, kPhone));
  EXPECT_TRUE(fixtures::eventually([] { return thread_running("orbalune-trackp"); }));
  attached.stop();
  EXPECT_FALSE(thread_running("orbalune-trackp")) << "the hold joins the worker thread";
  EXPECT_EQ(trackpad_input->handle(json{{"event", "move"}, {"dx", 1}, {"dy", 1}}, kPhone).error(),
            trackpad::kWorkerNotRunning);
}

}  // namespace
