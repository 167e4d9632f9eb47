// The plain trackpad lane on real UDP sockets on this machine.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bqt2_record.h"
#include "fixtures/dispatch_doubles.h"
#include "fixtures/paired_state.h"
#include "fixtures/running_task.h"
#include "fixtures/udp_peer.h"
#include "lanes/plain_lane.h"

using nlohmann::json;

namespace {

const std::string kToken(64, 'a');

using fixtures::RunningTask;

class PlainLaneNet : public ::testing::Test {
 protected:
  fixtures::TempConfigDir config;
  fixtures::PairedState t;
  std::unique_ptr<RunningTask> lane;

  void SetUp() override {
    t.pair(kToken, "phone-1");
    lane = std::make_unique<RunningTask>([state = t.state](auto on_bound) {
      return lanes::run_trackpad_udp(state, "127.0.0.1:0", std::move(on_bound));
    });
    ASSERT_NE(lane->port(), 0);
  }
};

TEST_F(PlainLaneNet, BinaryAndJsonDatagramsAreAcknowledgedAndHandedOn) {
  fixtures::UdpPeer phone;
  phone.send(lane->port(), lanes_test::bqt2_record(2, 77, 12.5f, -3.0f, 0, 0, kToken));
  EXPECT_EQ(phone.receive(), "BQTA");
  phone.send(lane->port(), R"({"type":"trackpad.event","event":"scroll","dx":0,"dy":-4,"natural":true,"token":")" +
                               kToken + "\"}");
  EXPECT_EQ(phone.receive(), "BQTA");
  phone.send(lane->port(), R"({"type":"trackpad.mode","active":true,"token":")" + kToken + "\"}");
  EXPECT_EQ(phone.receive(), "BQTA");
  // The acknowledgement leaves before the hand-on; the lane finishes one datagram before it
  // reads the next, so once the next one has reached the trackpad the mode is applied.
  phone.send(lane->port(), lanes_test::bqt2_record(4, 78, 0, 0, 0, 0, kToken));
  EXPECT_EQ(phone.receive(), "BQTA");

  ASSERT_TRUE(t.trackpad->wait_for(3));
  auto events = t.trackpad->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].token, kToken);
  EXPECT_EQ(events[0].message, (json{{"type", "trackpad.event"}, {"event", "move"}, {"dx", 12.5}, {"dy", -3.0}, {"seq", 77}}));
  EXPECT_EQ(events[1].message["event"], "scroll");
  EXPECT_EQ(events[1].message["token"], kToken);
  EXPECT_EQ(events[2].message["event"], "click");
  EXPECT_TRUE(fixtures::in_trackpad_mode(t.state, kToken));
}

TEST_F(PlainLaneNet, UnknownTokensAndMalformedDatagramsGetNoReply) {
  fixtures::UdpPeer phone;
  const std::string stranger(64, 'f');
  phone.send(lane->port(), lanes_test::bqt2_record(2, 1, 0, 0, 0, 0, stranger));
  phone.send(lane->port(), R"({"type":"trackpad.mode","active":true,"token":")" + stranger + "\"}");
  phone.send(lane->port(), lanes_test::bqt2_record(2, 1, 0, 0, 0, 0, kToken, 2));
  phone.send(lane->port(), "not json");
  // Longer than the buffer: cut to 2048 bytes, which is no JSON any more.
  phone.send(lane->port(), R"({"type":"trackpad.mode","active":true,"token":")" + kToken + R"(","pad":")" +
                               std::string(3000, 'p') + "\"}");
  // Datagrams are handled in order, so once this one is answered the others were dropped.
  phone.send(lane->port(), lanes_test::bqt2_record(4, 2, 0, 0, 0, 2, kToken));
  EXPECT_EQ(phone.receive(), "BQTA");
  EXPECT_TRUE(phone.nothing_queued());
  ASSERT_TRUE(t.trackpad->wait_for(1));
  auto events = t.trackpad->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message["button"], "right");
  EXPECT_FALSE(fixtures::in_trackpad_mode(t.state, stranger));
}

TEST_F(PlainLaneNet, AnotherLaneOnTheSamePortFailsAtBind) {
  RunningTask second([state = t.state, port = lane->port()](auto on_bound) {
    return lanes::run_trackpad_udp(state, "127.0.0.1:" + std::to_string(port), std::move(on_bound));
  });
  EXPECT_EQ(second.port(), 0);
  EXPECT_EQ(second.error(), "Address already in use");
  RunningTask bad([state = t.state](auto on_bound) { return lanes::run_trackpad_udp(state, "localhost:1", std::move(on_bound)); });
  EXPECT_EQ(bad.error(), "invalid socket address syntax");
}

}  // namespace
