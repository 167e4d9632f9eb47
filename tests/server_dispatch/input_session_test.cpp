// The end of an input session and the folding of pointer messages of linked computers.
#include <gtest/gtest.h>

#include <deque>

#include "fixtures/dispatch_harness.h"
#include "server_dispatch/input_session.h"

using namespace std::chrono_literals;
using dispatch_test::DispatchTest;
using dispatch_test::kPhone;
using nlohmann::json;

namespace {

// ---- End of an input session ---------------------------------------------------------------

TEST_F(DispatchTest, EndingASessionReleasesTheFeaturesThenClosesTheBinaryChannel) {
  fixtures::trackpad_service(state)->set_mode(state, kPhone, true);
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
  EXPECT_FALSE(fixtures::in_trackpad_mode(state, kPhone));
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
  auto binary = state.binary_messages(kPhone);
  server::end_input_session(state, kPhone);
  EXPECT_EQ(binary.try_recv().status, server::BinaryChannel::Status::Closed);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(pushes.take().empty());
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
