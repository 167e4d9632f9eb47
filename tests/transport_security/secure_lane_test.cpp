// What the secure lane does with each datagram: acknowledge only authentic datagrams of
// paired devices, before handing them on; revoke the sessions of a token no longer paired.
#include "transport_security/secure_lane.h"

#include <gtest/gtest.h>

#include "device_side.h"
#include "fixtures/common.h"
#include "fixtures/recording_fast_lane_host.h"

using device_side::Bytes;
using nlohmann::json;
using transport_security::LaneOutcome;

namespace {

const std::string kToken(64, 'c');
const std::string kOtherToken(64, 'd');

class SecureLane : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.pair(kToken);
    host_.pair(kOtherToken);
    s_ = device_side::from_offer(reg_.issue(kToken, "conn-1"));
    other_ = device_side::from_offer(reg_.issue(kOtherToken, "conn-2"));
  }
  LaneOutcome feed(const Bytes& d) {
    return transport_security::handle_secure_datagram(reg_, host_, d, [this](std::span<const std::uint8_t> ack) {
      acks_.emplace_back(ack.begin(), ack.end());
      calls_at_ack_.push_back(host_.calls().size());
    });
  }

  transport_security::FastLaneRegistry reg_;
  fixtures::RecordingFastLaneHost host_;
  device_side::Session s_, other_;
  std::vector<Bytes> acks_;
  std::vector<std::size_t> calls_at_ack_;
};

TEST_F(SecureLane, EachFamilyIsAcknowledgedThenHandedOn) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::uint8_t kind;
    bool cbc;
    std::vector<std::string> calls;  // after is_paired
  };
  const std::vector<Case> cases = {
      {"trackpad", device_side::bqt3(s_, 2, 1, device_side::trackpad_record(3, 4, 1, 0)), 2, false,
       {"mark_trackpad_activity", "trackpad"}},
      {"gamepad", device_side::bqt4(s_, 8, 1, device_side::gamepad_record(0x10, 0, 0, 0, 0, 0, 0)), 8, true, {"gamepad"}},
      {"touch", device_side::bqt3(s_, 9, 1, device_side::touch_record(0.5f, 0.5f, 10, 0)), 9, false, {"touch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear();
    acks_.clear();
    calls_at_ack_.clear();
    EXPECT_EQ(feed(c.datagram), LaneOutcome::Delivered);
    ASSERT_EQ(acks_.size(), 1u);
    EXPECT_EQ(acks_[0], device_side::expected_ack(s_, c.kind, 1, c.cbc));
    auto calls = host_.calls();
    ASSERT_EQ(calls.size(), 1 + c.calls.size());
    EXPECT_EQ(calls[0].what, "is_paired");
    EXPECT_EQ(calls[0].token, kToken);
    EXPECT_EQ(calls_at_ack_[0], 1u);  // the acknowledgement went out before the hand-on
    for (std::size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(calls[1 + i].what, c.calls[i]);
    EXPECT_EQ(calls.back().token, kToken);
    EXPECT_EQ(calls.back().message["seq"], 1);
  }
}

TEST_F(SecureLane, DroppedDatagramsGetNoReplyAndReachNobody) {
  Bytes valid = device_side::bqt3(s_, 2, 7, device_side::trackpad_record(1, 1, 1, 0));
  Bytes tampered = valid;
  tampered.back() ^= 0x80;
  EXPECT_EQ(feed(tampered), LaneOutcome::Dropped);
  EXPECT_EQ(feed(Bytes(256, 0)), LaneOutcome::Dropped);
  EXPECT_EQ(feed(device_side::bqt3(s_, 2, 8, device_side::trackpad_record(1, 1, 1, 1))), LaneOutcome::Dropped);
  EXPECT_TRUE(acks_.empty());
  EXPECT_TRUE(host_.calls().empty());  // not even the paired-device lookup
  EXPECT_EQ(feed(valid), LaneOutcome::Delivered);
  EXPECT_EQ(feed(valid), LaneOutcome::Dropped);
  EXPECT_EQ(acks_.size(), 1u);
}

TEST_F(SecureLane, UnpairedTokenLosesEverySessionAndIsNotAcknowledged) {
  auto second = device_side::from_offer(reg_.issue(kToken, "conn-3"));
  host_.unpair(kToken);
  EXPECT_EQ(feed(device_side::bqt3(s_, 2, 1, device_side::trackpad_record(1, 1, 1, 0))), LaneOutcome::Revoked);
  EXPECT_TRUE(acks_.empty());
  EXPECT_TRUE(host_.deliveries().empty());
  EXPECT_EQ(reg_.session_count(), 1u);  // only the other device's session is left

  // Later datagrams of that token's sessions are dropped, even once it pairs again.
  host_.pair(kToken);
  EXPECT_EQ(feed(device_side::bqt3(s_, 2, 2, device_side::trackpad_record(1, 1, 1, 0))), LaneOutcome::Dropped);
  EXPECT_EQ(feed(device_side::bqt3(second, 2, 1, device_side::trackpad_record(1, 1, 1, 0))), LaneOutcome::Dropped);
  // The other device is untouched.
  EXPECT_EQ(feed(device_side::bqt3(other_, 2, 1, device_side::trackpad_record(1, 1, 1, 0))), LaneOutcome::Delivered);
  EXPECT_EQ(acks_.size(), 1u);
}

TEST_F(SecureLane, EachDatagramReachesTheHostWithItsOwnDevicesToken) {
  // Tokens of different lengths in turn: nothing of one datagram's token stays with the next.
  const std::string short_token = "s";
  host_.pair(short_token);
  auto short_session = device_side::from_offer(reg_.issue(short_token, "conn-4"));
  const std::vector<std::pair<const device_side::Session*, std::string>> turns = {
      {&s_, kToken}, {&short_session, short_token}, {&other_, kOtherToken}, {&short_session, short_token}, {&s_, kToken}};
  std::uint64_t seq = 0;
  for (const auto& [session, token] : turns) {
    SCOPED_TRACE(token.size());
    host_.clear();
    ASSERT_EQ(feed(device_side::bqt3(*session, 2, ++seq, device_side::trackpad_record(1, 1, 1, 0))), LaneOutcome::Delivered);
    ASSERT_EQ(host_.calls().size(), 3u);
    for (const auto& call : host_.calls()) {
      if (call.what != "mark_trackpad_activity") {
        EXPECT_EQ(call.token, token) << call.what;
      }
    }
  }
}

TEST_F(SecureLane, ServiceErrorsAreLoggedAndTheLaneGoesOn) {
  fixtures::LogCapture log;
  host_.fail_trackpad_with("invalid trackpad event: bad\nline");
  host_.fail_gamepad_with("virtual controller worker is unavailable");
  EXPECT_EQ(feed(device_side::bqt3(s_, 1, 1, device_side::trackpad_record(1, 1, 1, 0))), LaneOutcome::Delivered);
  EXPECT_EQ(feed(device_side::bqt3(s_, 8, 1, device_side::gamepad_record(0, 0, 0, 0, 0, 0, 0))), LaneOutcome::Delivered);
  EXPECT_EQ(acks_.size(), 2u);
  EXPECT_TRUE(log.contains("[brisquell] encrypted trackpad event failed: invalid trackpad event: bad\\nline"));
  EXPECT_TRUE(log.contains("[brisquell] encrypted gamepad state failed: virtual controller worker is unavailable"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

}  // namespace
