// The plain trackpad lane without sockets: the "BQT2" and JSON readers, the field check, and
// what one datagram does to the state (acknowledgement, trackpad mode, trackpad service).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "lanes/plain_lane.h"
#include "server_dispatch/input_session.h"
#include "bqt2_record.h"
#include "fixtures/paired_state.h"

using nlohmann::json;
using lanes::PlainLaneOutcome;

namespace {

const std::string kToken = std::string(64, 'a');

struct Record {
  std::uint8_t kind = 2;
  std::uint64_t seq = 7;
  float x = 1.5f;
  float y = -2.25f;
  std::uint8_t count = 0;
  std::uint8_t choice = 0;
  std::string token = kToken;
  std::uint8_t version = 1;
};

std::vector<std::uint8_t> bytes(const Record& r) {
  return lanes_test::bqt2_record(r.kind, r.seq, r.x, r.y, r.count, r.choice, r.token, r.version);
}

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

std::optional<json> message_of(const std::vector<std::uint8_t>& d) {
  auto p = lanes::parse_trackpad_udp_packet(d);
  if (!p) return std::nullopt;
  EXPECT_EQ(p->token, kToken);
  return p->message;
}

TEST(Bqt2Record, EachKindBecomesItsMessage) {
  const double x = static_cast<double>(1.1f);  // the exact float, not 1.1
  const double y = static_cast<double>(-0.3f);
  struct Case {
    Record record;
    json expected;
  };
  const Case cases[] = {
      {{1, 9, 1.1f, -0.3f, 1, 0},
       {{"type", "trackpad.event"}, {"event", "contact"}, {"active", true}, {"fingers", 1}, {"dx", x}, {"dy", y}, {"seq", 9}}},
      {{1, 9, 1.1f, -0.3f, 2, 0},
       {{"type", "trackpad.event"}, {"event", "contact"}, {"active", false}, {"fingers", 2}, {"dx", x}, {"dy", y}, {"seq", 9}}},
      {{1, 9, 1.1f, -0.3f, 0, 0},
       {{"type", "trackpad.event"}, {"event", "contact"}, {"active", false}, {"fingers", 0}, {"dx", x}, {"dy", y}, {"seq", 9}}},
      {{2, 18446744073709551615ull, 1.1f, -0.3f, 3, 2},
       {{"type", "trackpad.event"}, {"event", "move"}, {"dx", x}, {"dy", y}, {"seq", 18446744073709551615ull}}},
      {{3, 1, 1.1f, -0.3f, 0, 0},
       {{"type", "trackpad.event"}, {"event", "scroll"}, {"dx", x}, {"dy", y}, {"natural", nullptr}, {"seq", 1}}},
      {{3, 1, 1.1f, -0.3f, 0, 1},
       {{"type", "trackpad.event"}, {"event", "scroll"}, {"dx", x}, {"dy", y}, {"natural", true}, {"seq", 1}}},
      {{3, 1, 1.1f, -0.3f, 0, 2},
       {{"type", "trackpad.event"}, {"event", "scroll"}, {"dx", x}, {"dy", y}, {"natural", false}, {"seq", 1}}},
      {{4, 2, 0, 0, 0, 0}, {{"type", "trackpad.event"}, {"event", "click"}, {"button", "left"}, {"seq", 2}}},
      {{4, 2, 0, 0, 0, 1}, {{"type", "trackpad.event"}, {"event", "click"}, {"button", "left"}, {"seq", 2}}},
      {{4, 2, 0, 0, 0, 2}, {{"type", "trackpad.event"}, {"event", "click"}, {"button", "right"}, {"seq", 2}}},
      {{5, 3, 0, 0, 1, 0}, {{"type", "trackpad.mode"}, {"active", true}}},
      {{5, 3, 0, 0, 0, 0}, {{"type", "trackpad.mode"}, {"active", false}}},
      {{6, 4, 0, 0, 5, 2},
       {{"type", "trackpad.event"}, {"event", "button"}, {"button", "right"}, {"active", true}, {"seq", 4}}},
      {{6, 4, 0, 0, 0, 0},
       {{"type", "trackpad.event"}, {"event", "button"}, {"button", "left"}, {"active", false}, {"seq", 4}}},
      {{7, 5, -0.5f, 0, 0, 0},
       {{"type", "trackpad.event"}, {"event", "system_gesture"}, {"gesture", "space_left"}, {"seq", 5}}},
      {{7, 5, 0.0f, 0, 0, 0},
       {{"type", "trackpad.event"}, {"event", "system_gesture"}, {"gesture", "space_right"}, {"seq", 5}}},
      {{7, 5, -0.0f, 0, 0, 0},
       {{"type", "trackpad.event"}, {"event", "system_gesture"}, {"gesture", "space_right"}, {"seq", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.record.kind) + " count " + std::to_string(c.record.count) + " choice " +
                 std::to_string(c.record.choice));
    auto m = message_of(bytes(c.record));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.expected) << m->dump();
  }
  // The float is carried exactly: 1.1f is not the double 1.1.
  auto m = message_of(bytes({2, 1, 1.1f, 0, 0, 0}));
  ASSERT_TRUE(m);
  EXPECT_NE((*m)["dx"].get<double>(), 1.1);
  EXPECT_EQ((*m)["dx"].dump(), json(static_cast<double>(1.1f)).dump());
}

TEST(Bqt2Record, EveryRuleRefuses) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* why;
    std::vector<std::uint8_t> datagram;
  };
  auto record = [](auto change) {
    Record r;
    change(r);
    return bytes(r);
  };
  std::vector<std::uint8_t> longer = bytes({});
  longer.push_back('x');
  std::vector<std::uint8_t> shorter = bytes({});
  shorter.pop_back();
  std::vector<std::uint8_t> header_only = bytes({});
  header_only.resize(lanes::kBqt2HeaderSize);
  const Case cases[] = {
      {"version 2", record([](Record& r) { r.version = 2; })},
      {"version 0", record([](Record& r) { r.version = 0; })},
      {"kind 0", record([](Record& r) { r.kind = 0; })},
      {"kind 8", record([](Record& r) { r.kind = 8; })},
      {"x NaN", record([&](Record& r) { r.x = nan; })},
      {"y infinite", record([&](Record& r) { r.y = -inf; })},
      {"x beyond 10000", record([](Record& r) { r.x = 10000.001f; })},
      {"y beyond -10000", record([](Record& r) { r.y = -10001.0f; })},
      {"count 6", record([](Record& r) { r.count = 6; })},
      {"choice 3 on a click", record([](Record& r) { r.kind = 4; r.choice = 3; })},
      {"choice 3 on a move (unused field still tested)", record([](Record& r) { r.choice = 3; })},
      {"token not UTF-8", record([](Record& r) { r.token = std::string("ab\xff\xfe", 4); })},
      {"token a lone surrogate", record([](Record& r) { r.token = "\xED\xA0\x80"; })},
      {"empty token", record([](Record& r) { r.token.clear(); })},
      {"one byte more than 25 + n", longer},
      {"one byte less than 25 + n", shorter},
      {"magic alone", text("BQT2")},
      {"header without token", header_only},
  };
  for (const auto& c : cases) EXPECT_FALSE(lanes::parse_trackpad_udp_packet(c.datagram)) << c.why;

  // Limits themselves are accepted.
  EXPECT_TRUE(message_of(bytes({2, 1, 10000.0f, -10000.0f, 5, 2})));
  auto long_token = lanes::parse_trackpad_udp_packet(bytes({2, 1, 0, 0, 0, 0, std::string(255, 't')}));
  ASSERT_TRUE(long_token);
  EXPECT_EQ(long_token->token, std::string(255, 't'));
}

TEST(Bqt2Record, MagicMeansBinaryOnlyNeverJson) {
  // A JSON text that happens to begin with the magic is not read as JSON.
  std::string fake = "BQT2{\"type\":\"trackpad.mode\",\"token\":\"" + kToken + "\",\"active\":true}";
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(text(fake)));
  // A record with version 2 is dropped, not retried as JSON.
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(bytes({.version = 2})));
}

TEST(JsonDatagram, ReadAndPassedOnUnchanged) {
  const std::string mode = R"({"type":"trackpad.mode","token":")" + kToken + R"(","active":true,"extra":[1,2]})";
  auto p = lanes::parse_trackpad_udp_packet(text(mode));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->token, kToken);
  EXPECT_EQ(p->message, json::parse(mode));  // token and unknown keys stay

  struct Case {
    std::string why;
    std::string body;  // the JSON after {"token":T,
    bool accepted;
  };
  const Case cases[] = {
      {"mode active true", R"("type":"trackpad.mode","active":true)", true},
      {"mode active false", R"("type":"trackpad.mode","active":false)", true},
      {"mode active yes", R"("type":"trackpad.mode","active":"yes")", false},
      {"mode active missing", R"("type":"trackpad.mode")", false},
      {"scroll without natural", R"("type":"trackpad.event","event":"scroll","dx":1,"dy":2)", true},
      {"scroll natural false", R"("type":"trackpad.event","event":"scroll","dx":1,"dy":2,"natural":false)", true},
      {"scroll natural null", R"("type":"trackpad.event","event":"scroll","dx":1,"dy":2,"natural":null)", false},
      {"scroll natural 1", R"("type":"trackpad.event","event":"scroll","dx":1,"dy":2,"natural":1)", false},
      {"move", R"("type":"trackpad.event","event":"move","dx":-10000,"dy":10000)", true},
      {"move beyond the limit", R"("type":"trackpad.event","event":"move","dx":10000.5,"dy":0)", false},
      {"move dy text", R"("type":"trackpad.event","event":"move","dx":1,"dy":"2")", false},
      {"move dy missing", R"("type":"trackpad.event","event":"move","dx":1)", false},
      {"move dx overflowing to infinity", R"("type":"trackpad.event","event":"move","dx":1e400,"dy":0)", false},
      {"contact", R"("type":"trackpad.event","event":"contact","dx":0,"dy":0)", true},
      {"click right", R"("type":"trackpad.event","event":"click","button":"right")", true},
      {"click middle", R"("type":"trackpad.event","event":"click","button":"middle")", false},
      {"button left", R"("type":"trackpad.event","event":"button","button":"left","active":true)", true},
      {"button without button", R"("type":"trackpad.event","event":"button")", false},
      {"gesture left", R"("type":"trackpad.event","event":"system_gesture","gesture":"space_left")", true},
      {"gesture up", R"("type":"trackpad.event","event":"system_gesture","gesture":"space_up")", false},
      {"unknown event", R"("type":"trackpad.event","event":"tap")", false},
      {"event not text", R"("type":"trackpad.event","event":3)", false},
      {"event missing", R"("type":"trackpad.event")", false},
      {"other type", R"("type":"keyboard.event","event":"move","dx":1,"dy":1)", false},
      {"type missing", R"("event":"move","dx":1,"dy":1)", false},
  };
  for (const auto& c : cases) {
    const std::string datagram = R"({"token":")" + kToken + "\"," + c.body + "}";
    EXPECT_EQ(lanes::parse_trackpad_udp_packet(text(datagram)).has_value(), c.accepted) << c.why;
  }
}

TEST(JsonDatagram, TokenAndShapeRefusals) {
  auto with_token = [](const std::string& token_json) {
    return text(R"({"type":"trackpad.mode","active":true,"token":)" + token_json + "}");
  };
  EXPECT_TRUE(lanes::parse_trackpad_udp_packet(with_token("\"" + std::string(255, 't') + "\"")));
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(with_token("\"" + std::string(256, 't') + "\"")));
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(with_token("\"\"")));
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(with_token("42")));
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(text(R"({"type":"trackpad.mode","active":true})")));
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(text("[1,2]")));
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(text("not json")));
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(text("")));
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(text("BQT")));
  // A string with bytes that are not UTF-8 is not JSON.
  EXPECT_FALSE(lanes::parse_trackpad_udp_packet(with_token("\"a\xff\"")));
}

TEST(ValidUdpInput, ChecksOnlyTheFieldsOfItsKind) {
  EXPECT_TRUE(lanes::valid_udp_input(json{{"type", "trackpad.mode"}, {"active", false}}));
  EXPECT_FALSE(lanes::valid_udp_input(json{{"type", "trackpad.mode"}, {"active", nullptr}}));
  // Other fields are left to the trackpad service.
  EXPECT_TRUE(lanes::valid_udp_input(json{{"event", "click"}, {"button", "left"}, {"seq", "not a number"}}));
  EXPECT_TRUE(lanes::valid_udp_input(json{{"event", "move"}, {"dx", 0.5}, {"dy", -1}, {"fingers", "many"}}));
  EXPECT_FALSE(lanes::valid_udp_input(json::array()));
}

// ---- One datagram against the state -------------------------------------------------------

class PlainDatagram : public ::testing::Test {
 protected:
  fixtures::TempConfigDir config;
  fixtures::PairedState t;
  std::vector<std::vector<std::uint8_t>> acks;
  lanes::PlainAckSender ack = [this](std::span<const std::uint8_t> reply) { acks.emplace_back(reply.begin(), reply.end()); };

  PlainLaneOutcome handle(const std::vector<std::uint8_t>& d) { return lanes::handle_plain_datagram(t.state, d, ack); }
  bool in_trackpad_mode(const std::string& token) { return fixtures::in_trackpad_mode(t.state, token); }
};

TEST_F(PlainDatagram, ModeFromAPairedDeviceIsAcknowledgedAndApplied) {
  t.pair(kToken, "phone-1");
  EXPECT_EQ(handle(text(R"({"type":"trackpad.mode","token":")" + kToken + R"(","active":true})")),
            PlainLaneOutcome::Delivered);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], std::vector<std::uint8_t>({'B', 'Q', 'T', 'A'}));
  EXPECT_TRUE(in_trackpad_mode(kToken));
  EXPECT_TRUE(server::is_trackpad_input_hot(t.state));

  // A binary mode record with count 0 turns it off again (and releases the stream).
  EXPECT_EQ(handle(bytes({.kind = 5, .count = 0})), PlainLaneOutcome::Delivered);
  EXPECT_FALSE(in_trackpad_mode(kToken));
  EXPECT_EQ(t.trackpad->released(), std::vector<std::string>{kToken});
  EXPECT_TRUE(t.trackpad->events().empty());
}

TEST_F(PlainDatagram, EventsMarkActivityAndReachTheTrackpadService) {
  t.pair(kToken, "phone-1");
  EXPECT_FALSE(server::is_trackpad_input_hot(t.state));
  EXPECT_EQ(handle(bytes({.kind = 2, .seq = 41, .x = 3.0f, .y = 4.0f})), PlainLaneOutcome::Delivered);
  EXPECT_TRUE(server::is_trackpad_input_hot(t.state));
  const std::string click = R"({"type":"trackpad.event","event":"click","button":"left","token":")" + kToken + "\"}";
  EXPECT_EQ(handle(text(click)), PlainLaneOutcome::Delivered);

  auto events = t.trackpad->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].token, kToken);
  EXPECT_EQ(events[0].message, (json{{"type", "trackpad.event"}, {"event", "move"}, {"dx", 3.0}, {"dy", 4.0}, {"seq", 41}}));
  EXPECT_EQ(events[1].message, json::parse(click));
  EXPECT_EQ(acks.size(), 2u);
}

TEST_F(PlainDatagram, UnknownTokenGetsNothingAndNoLogLine) {
  fixtures::LogCapture logs;
  t.pair(kToken, "phone-1");
  const std::string stranger(64, 'f');
  EXPECT_EQ(handle(bytes({.token = stranger})), PlainLaneOutcome::NotPaired);
  EXPECT_EQ(handle(text(R"({"type":"trackpad.mode","token":")" + stranger + R"(","active":true})")),
            PlainLaneOutcome::NotPaired);
  EXPECT_TRUE(acks.empty());
  EXPECT_TRUE(t.trackpad->events().empty());
  EXPECT_FALSE(in_trackpad_mode(stranger));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(handle(text("garbage")), PlainLaneOutcome::Dropped);
  EXPECT_TRUE(acks.empty());
}

TEST_F(PlainDatagram, TrackpadServiceErrorIsLoggedAfterTheAcknowledgement) {
  fixtures::LogCapture logs;
  t.pair(kToken, "phone-1");
  t.trackpad->fail_with("invalid trackpad event: bad\nline");
  EXPECT_EQ(handle(bytes({})), PlainLaneOutcome::Delivered);
  EXPECT_EQ(acks.size(), 1u);
  EXPECT_TRUE(logs.contains("[brisquell] trackpad UDP event failed: invalid trackpad event: bad\\nline"))
      << testing::PrintToString(logs.lines());

  // Without a trackpad worker the event is still acknowledged and the trackpad's own answer
  // logged.
  t.attached.stop();
  EXPECT_EQ(handle(bytes({})), PlainLaneOutcome::Delivered);
  EXPECT_TRUE(logs.contains(
      "[brisquell] trackpad UDP event failed: trackpad worker unavailable: the trackpad worker is not running"));
}

}  // namespace
