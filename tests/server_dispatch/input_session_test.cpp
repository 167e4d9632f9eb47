// Input-session state: trackpad mode and the hot window, the end of an input session, touches
// on a second screen, and the folding of pointer messages of linked computers.
#include <gtest/gtest.h>

#include <deque>

#include "dispatch_harness.h"
#include "server_dispatch/input_session.h"

using namespace std::chrono_literals;
using dispatch_test::DispatchTest;
using dispatch_test::kPhone;
using nlohmann::json;

namespace {

bool deadline_set(const server::CompanionState& state) { return state.trackpad_active_until->lock()->has_value(); }

// ---- Trackpad mode -------------------------------------------------------------------------

TEST_F(DispatchTest, EnteringTwiceAndLeavingOnceSendsOneSnapshotToTheToken) {
  server::set_trackpad_mode(state, kPhone, true);
  server::set_trackpad_mode(state, kPhone, true);
  EXPECT_EQ(state.trackpad_clients->lock()->size(), 1u);
  EXPECT_TRUE(server::is_trackpad_input_hot(state));
  EXPECT_TRUE(pushes.take().empty()) << "entering sends nothing";

  server::set_trackpad_mode(state, kPhone, false);
  EXPECT_TRUE(state.trackpad_clients->lock()->empty());
  EXPECT_EQ(calls(), std::vector<std::string>{"trackpad.release phone-token"});
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.snapshot");
  EXPECT_EQ(sent[0]["targetToken"], kPhone);
  EXPECT_EQ(sent[0]["state"]["desktopPlatform"], "macos");
  EXPECT_TRUE(sent[0]["state"].contains("devices"));
}

TEST_F(DispatchTest, LeavingWithoutEnteringReleasesTheStreamButSendsNoSnapshot) {
  server::set_trackpad_mode(state, kPhone, false);
  EXPECT_EQ(calls(), std::vector<std::string>{"trackpad.release phone-token"});
  EXPECT_TRUE(pushes.take().empty());
}

TEST_F(DispatchTest, OnlyTheLastClientLeavingClearsTheHotDeadline) {
  fixtures::ScopedManualClock clock;
  server::set_trackpad_mode(state, kPhone, true);
  server::set_trackpad_mode(state, "tablet-token", true);
  server::set_trackpad_mode(state, "tablet-token", false);
  EXPECT_TRUE(deadline_set(state));
  EXPECT_TRUE(server::is_trackpad_input_hot(state));
  server::set_trackpad_mode(state, kPhone, false);
  EXPECT_FALSE(deadline_set(state));
  EXPECT_FALSE(server::is_trackpad_input_hot(state));
}

TEST_F(DispatchTest, HotWindowIsThreeSecondsAndExpiredDeadlineIsCleared) {
  fixtures::ScopedManualClock clock;
  EXPECT_FALSE(server::is_trackpad_input_hot(state));
  server::mark_trackpad_activity(state);
  clock->advance(2999ms);
  EXPECT_TRUE(server::is_trackpad_input_hot(state));
  server::mark_trackpad_activity(state);  // renewed
  clock->advance(2999ms);
  EXPECT_TRUE(server::is_trackpad_input_hot(state));
  clock->advance(1ms);
  EXPECT_TRUE(deadline_set(state));
  EXPECT_FALSE(server::is_trackpad_input_hot(state));
  EXPECT_FALSE(deadline_set(state));
}

TEST_F(DispatchTest, TrackpadModeWithoutTrackpadWorkerStillTracksClients) {
  state.trackpad_input = nullptr;
  server::set_trackpad_mode(state, kPhone, true);
  server::set_trackpad_mode(state, kPhone, false);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(pushes.take().size(), 1u);
}

// ---- End of an input session ---------------------------------------------------------------

TEST_F(DispatchTest, EndingASessionReleasesTheFeaturesThenClosesTheBinaryChannel) {
  server::set_trackpad_mode(state, kPhone, true);
  auto binary = state.binary_messages(kPhone);
  server::end_input_session(state, kPhone);

  EXPECT_EQ(calls(), (std::vector<std::string>{"gamepad.deactivate phone-token", "trackpad.release phone-token",
                                               "modules.release phone-token input_session_end"}));
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.snapshot");
  EXPECT_EQ(sent[0]["targetToken"], kPhone);

  EXPECT_FALSE(state.binary_routes->lock()->contains(kPhone));
  EXPECT_EQ(binary.try_recv().status, server::BinaryChannel::Status::Closed);
  EXPECT_TRUE(state.trackpad_clients->lock()->empty());
}

TEST_F(DispatchTest, EndingASessionWithoutTrackpadModeSendsNothing) {
  server::end_input_session(state, kPhone);
  EXPECT_EQ(calls(), (std::vector<std::string>{"gamepad.deactivate phone-token", "trackpad.release phone-token",
                                               "modules.release phone-token input_session_end"}));
  EXPECT_TRUE(pushes.take().empty());
}

TEST_F(DispatchTest, EndingASessionLeavesOtherTokensAlone) {
  set.displays->add_display("tablet-token");
  auto other = state.binary_messages("tablet-token");
  server::end_input_session(state, kPhone);
  EXPECT_TRUE(state.binary_routes->lock()->contains("tablet-token"));
  EXPECT_EQ(other.try_recv().status, server::BinaryChannel::Status::Empty);
  EXPECT_TRUE(set.displays->state_for("tablet-token").has_value());
}

TEST_F(DispatchTest, EndingASessionWithoutAnyFeatureOnlyDropsItsRoute) {
  state.features.reset();
  state.trackpad_input = nullptr;
  state.gamepad_input = nullptr;
  auto binary = state.binary_messages(kPhone);
  server::end_input_session(state, kPhone);
  EXPECT_EQ(binary.try_recv().status, server::BinaryChannel::Status::Closed);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(pushes.take().empty());
}

// ---- Touches on a second screen ------------------------------------------------------------

struct TouchCase {
  const char* name;
  std::string message;
  std::vector<std::string> calls;
};

class TouchInput : public DispatchTest, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(TouchInput, BecomesScrollOrTouchCallsOnTheDisplay) {
  set.displays->add_display(kPhone);
  server::handle_touch_input(state, kPhone, json::parse(GetParam().message));
  EXPECT_EQ(calls(), GetParam().calls);
  EXPECT_TRUE(pushes.take().empty());
}

const std::string kThree = R"("touches":[{"x":1,"y":2},{"x":3,"y":4,"pressure":0.25},{"x":5,"y":6}])";

INSTANTIATE_TEST_SUITE_P(
    InputSession, TouchInput,
    ::testing::Values(
        TouchCase{"ScrollDeltaWinsOverAction", R"({"scrollDeltaY":3,"action":"down","touches":[{"x":1}]})",
                  {"display.scroll phone-token 0.0 3.0"}},
        TouchCase{"ScrollByTouchType", R"({"touchType":"scroll","scrollDeltaX":"a"})",
                  {"display.scroll phone-token 0.0 0.0"}},
        TouchCase{"ScrollByType", R"({"type":"scroll","scrollDeltaX":1.5,"scrollDeltaY":-2})",
                  {"display.scroll phone-token 1.5 -2.0"}},
        TouchCase{"ScrollByAction", R"({"action":"scroll"})", {"display.scroll phone-token 0.0 0.0"}},
        TouchCase{"ScrollKeyWithNull", R"({"scrollDeltaX":null})", {"display.scroll phone-token 0.0 0.0"}},
        TouchCase{"FirstPresentKeyDecidesAndIsNotText", R"({"action":5,"touchType":"down","touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token move 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"TouchTypeWhenNoAction", R"({"touchType":"down","touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token down 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"TypeIsTheLastChoice", R"({"type":"touch.input","touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token touch.input 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"NoActionKeyIsAMove", R"({"touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token move 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"SequenceDeliversOnlyTheFirst", R"({"action":"move","seq":42,)" + kThree + "}",
                  {"display.touch phone-token move 1.0 2.0 1.0 button=- seq=42"}},
        TouchCase{"WithoutSequenceAllInOrder", R"({"action":"move",)" + kThree + "}",
                  {"display.touch phone-token move 1.0 2.0 1.0 button=- seq=-",
                   "display.touch phone-token move 3.0 4.0 0.25 button=- seq=-",
                   "display.touch phone-token move 5.0 6.0 1.0 button=- seq=-"}},
        TouchCase{"NegativeSequenceIsNone", R"({"action":"up","seq":-1,"touches":[{"x":1,"y":2},{"x":3,"y":4}]})",
                  {"display.touch phone-token up 1.0 2.0 1.0 button=- seq=-",
                   "display.touch phone-token up 3.0 4.0 1.0 button=- seq=-"}},
        TouchCase{"FractionalSequenceIsNone", R"({"action":"up","seq":1.5,"touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token up 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"TextSequenceIsNone", R"({"action":"up","seq":"7","touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token up 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"SequenceWithNoTouches", R"({"action":"down","seq":3,"touches":[]})", {}},
        TouchCase{"TouchesNotAnArray", R"({"action":"down","touches":{"x":1,"y":2}})", {}},
        TouchCase{"NoTouches", R"({"action":"down"})", {}},
        TouchCase{"ButtonAndFieldDefaults",
                  R"({"action":"down","button":"right","touches":[{"x":"1","pressure":"hard"},7]})",
                  {"display.touch phone-token down 0.0 0.0 1.0 button=right seq=-",
                   "display.touch phone-token down 0.0 0.0 1.0 button=right seq=-"}},
        TouchCase{"ButtonNotText", R"({"action":"down","button":2,"touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token down 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"NotAnObject", R"([{"action":"down","touches":[{"x":1,"y":2}]}])", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, TouchesOfATokenWithoutDisplayAreIgnored) {
  set.displays->add_display("tablet-token");
  server::handle_touch_input(state, kPhone, json::parse(R"({"action":"down","touches":[{"x":1,"y":2}]})"));
  server::handle_touch_input(state, kPhone, json::parse(R"({"scrollDeltaY":3})"));
  EXPECT_TRUE(calls().empty());

  state.display_sessions = nullptr;
  server::handle_touch_input(state, "tablet-token", json::parse(R"({"scrollDeltaY":3})"));
  EXPECT_TRUE(calls().empty());
}

// ---- Folding pointer messages of linked computers ------------------------------------------

struct Frame {
  bool text = true;
  std::string data;
  bool operator==(const Frame&) const = default;
};

struct FrameQueue {
  std::deque<Frame> ready;
  bool ended = false;
  int polls = 0;

  server::PolledFrame<Frame> poll() {
    ++polls;
    if (ready.empty()) {
      if (ended) return server::FrameStreamEnded{};
      return server::FramePending{};
    }
    Frame f = std::move(ready.front());
    ready.pop_front();
    return f;
  }
};

Frame pointer(std::string route, int n) {
  return Frame{true, json{{"type", "computer.pointer"}, {"route", route}, {"n", n}}.dump()};
}
Frame text(std::string type) { return Frame{true, json{{"type", type}}.dump()}; }

server::FoldedFrames<Frame> fold(const server::CompanionState& state, Frame first, FrameQueue& queue) {
  return server::coalesce_ready_computer_pointer(
      state, std::move(first), [](const Frame& f) -> const std::string* { return f.text ? &f.data : nullptr; },
      [&] { return queue.poll(); });
}

TEST_F(DispatchTest, FivePointerMessagesOfOneRouteFoldIntoTheNewest) {
  FrameQueue q;
  for (int n = 1; n <= 4; ++n) q.ready.push_back(pointer("a", n));
  auto out = fold(state, pointer("a", 0), q);
  EXPECT_EQ(out.frame, pointer("a", 4));
  EXPECT_FALSE(out.next);
  EXPECT_TRUE(q.ready.empty());
}

TEST_F(DispatchTest, AnotherMessageEndsTheFoldAndComesNext) {
  FrameQueue q;
  q.ready = {pointer("a", 1), text("computer.key"), pointer("a", 2)};
  auto out = fold(state, pointer("a", 0), q);
  EXPECT_EQ(out.frame, pointer("a", 1));
  EXPECT_EQ(out.next, text("computer.key"));
  ASSERT_EQ(q.ready.size(), 1u) << "the frames after the boundary stay for the next read";
  EXPECT_EQ(q.ready.front(), pointer("a", 2));
}

TEST_F(DispatchTest, AnotherRouteOrABinaryFrameEndsTheFold) {
  FrameQueue q;
  q.ready = {pointer("b", 1)};
  auto out = fold(state, pointer("a", 0), q);
  EXPECT_EQ(out.frame, pointer("a", 0));
  EXPECT_EQ(out.next, pointer("b", 1));

  q.ready = {pointer("a", 1), Frame{false, "OLMP"}};
  out = fold(state, pointer("a", 0), q);
  EXPECT_EQ(out.frame, pointer("a", 1));
  EXPECT_EQ(out.next, (Frame{false, "OLMP"}));
}

TEST_F(DispatchTest, AnEndedStreamEndsTheFoldWithoutNext) {
  FrameQueue q;
  q.ready = {pointer("a", 1)};
  q.ended = true;
  auto out = fold(state, pointer("a", 0), q);
  EXPECT_EQ(out.frame, pointer("a", 1));
  EXPECT_FALSE(out.next);
}

TEST_F(DispatchTest, FramesThatAreNoPointerMessagesAreNotFolded) {
  FrameQueue q;
  q.ready = {text("computer.key")};
  for (Frame first : {text("computer.key"), Frame{false, R"({"type":"computer.pointer"})"}}) {
    auto out = fold(state, first, q);
    EXPECT_EQ(out.frame, first);
    EXPECT_FALSE(out.next);
  }
  EXPECT_EQ(q.polls, 0) << "nothing is taken from the stream";
}

TEST_F(DispatchTest, FoldingTakesAtMost128Frames) {
  FrameQueue q;
  for (int n = 1; n <= 200; ++n) q.ready.push_back(pointer("a", n));
  auto out = fold(state, pointer("a", 0), q);
  EXPECT_EQ(out.frame, pointer("a", 128));
  EXPECT_FALSE(out.next);
  EXPECT_EQ(q.ready.size(), 72u);
}

TEST_F(DispatchTest, WithoutPointerRulesNothingIsFolded) {
  set.other_modules = false;
  install();
  FrameQueue q;
  q.ready = {pointer("a", 1)};
  auto out = fold(state, pointer("a", 0), q);
  EXPECT_EQ(out.frame, pointer("a", 0));
  EXPECT_FALSE(out.next);
  EXPECT_EQ(q.ready.size(), 1u);
}

}  // namespace
