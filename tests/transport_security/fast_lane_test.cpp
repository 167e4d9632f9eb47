// The fast-lane registry, offers, datagram decryption, replay windows and acknowledgements.
#include "transport_security/fast_lane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "device_side.h"
#include "fixtures/common.h"
#include "support/random.h"

using device_side::Bytes;
using nlohmann::json;
using transport_security::FastLaneRegistry;

namespace {

const std::string kTokenA(64, 'a');
const std::string kTokenB(64, 'b');

Bytes span_bytes(const transport_security::Acknowledgement& a) { return Bytes(a.begin(), a.end()); }

TEST(FastLaneOffer, ShapeAndJson) {
  FastLaneRegistry reg;
  auto offer = reg.issue(kTokenA, "conn-1");
  auto id = transport_security::base64_decode(offer.session_id);
  auto key = transport_security::base64_decode(offer.key);
  auto prefix = transport_security::base64_decode(offer.nonce_prefix);
  ASSERT_TRUE(id && key && prefix);
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(prefix->size(), 4u);
  EXPECT_EQ(offer.session_id.size(), 24u);
  EXPECT_TRUE(offer.session_id.ends_with("=="));
  EXPECT_EQ(offer.key.size(), 44u);
  EXPECT_TRUE(offer.key.ends_with("="));
  EXPECT_EQ(offer.nonce_prefix.size(), 8u);
  EXPECT_TRUE(offer.nonce_prefix.ends_with("=="));

  json j = offer.serialize();
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(j["sessionId"], offer.session_id);
  EXPECT_EQ(j["key"], offer.key);
  EXPECT_EQ(j["noncePrefix"], offer.nonce_prefix);
  EXPECT_EQ(j["port"], 4181);
  EXPECT_EQ(j["expiresInSeconds"], 1800);
  EXPECT_EQ(j["protocol"], "BQT3-AES256-GCM+BQT4-AES256-CBC-HMAC-SHA256");

  json ready = transport_security::transport_ready_message(offer, "usb");
  EXPECT_EQ(ready, (json{{"type", "transport.ready"}, {"reliable", "usb"}, {"fastLane", j}}));
  EXPECT_EQ(ready.dump().rfind("{\"fastLane\":", 0), 0u);  // keys in ascending byte order

  // Fresh secrets every time.
  auto other = reg.issue(kTokenA, "conn-1");
  EXPECT_NE(other.session_id, offer.session_id);
  EXPECT_NE(other.key, offer.key);
}

TEST(FastLaneOffer, Base64RoundTripAndRefusals) {
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto text = transport_security::base64_encode(b);
    auto back = transport_security::base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(transport_security::base64_encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  for (const char* bad : {"Zm9vYg=", "Zm9v Yg==", "Zm9vYg-_", "=m9v", "Zm=v", "Zg=a"})
    EXPECT_FALSE(transport_security::base64_decode(bad)) << bad;
}

class FastLaneDecrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    offer_ = reg_.issue(kTokenA, "conn-1");
    s_ = device_side::from_offer(offer_);
  }
  std::optional<transport_security::DecryptedFastLanePacket> open(const Bytes& d) { return reg_.decrypt(d); }

  fixtures::ScopedManualClock clock_;
  FastLaneRegistry reg_;
  transport_security::FastLaneOffer offer_;
  device_side::Session s_;
};

// Each accepted record becomes exactly the message the WebSocket would have carried, and
// the acknowledgement matches the device's own computation.
TEST_F(FastLaneDecrypt, ValidRecordsGiveMessagesAndAcknowledgements) {
  const float tenth = 0.1f;
  const double tenth_exact = static_cast<double>(tenth);
  struct Case {
    const char* name;
    std::uint8_t kind;
    Bytes record;
    json message;  // without "seq"
  };
  const std::vector<Case> cases = {
      {"contact", 1, device_side::trackpad_record(10000.0f, -3.0f, 2, 0),
       {{"type", "trackpad.event"}, {"event", "contact"}, {"active", true}, {"fingers", 2}, {"dx", 10000.0}, {"dy", -3.0}}},
      {"contact lifted", 1, device_side::trackpad_record(0, 0, 0, 0),
       {{"type", "trackpad.event"}, {"event", "contact"}, {"active", false}, {"fingers", 0}, {"dx", 0.0}, {"dy", 0.0}}},
      {"move", 2, device_side::trackpad_record(tenth, -10000.0f, 1, 0),
       {{"type", "trackpad.event"}, {"event", "move"}, {"dx", tenth_exact}, {"dy", -10000.0}, {"fingers", 1}, {"natural", nullptr}}},
      {"scroll natural off", 3, device_side::trackpad_record(1.5f, 2.5f, 2, 2),
       {{"type", "trackpad.event"}, {"event", "scroll"}, {"dx", 1.5}, {"dy", 2.5}, {"fingers", 2}, {"natural", false}}},
      {"scroll natural on", 3, device_side::trackpad_record(1.5f, 2.5f, 2, 1),
       {{"type", "trackpad.event"}, {"event", "scroll"}, {"dx", 1.5}, {"dy", 2.5}, {"fingers", 2}, {"natural", true}}},
      {"scroll natural unset", 3, device_side::trackpad_record(1.5f, 2.5f, 2, 0),
       {{"type", "trackpad.event"}, {"event", "scroll"}, {"dx", 1.5}, {"dy", 2.5}, {"fingers", 2}, {"natural", nullptr}}},
      {"gesture left", 7, device_side::trackpad_record(-1.0f, 0, 3, 0),
       {{"type", "trackpad.event"}, {"event", "system_gesture"}, {"gesture", "space_left"}}},
      {"gesture minus zero", 7, device_side::trackpad_record(-0.0f, 0, 3, 0),
       {{"type", "trackpad.event"}, {"event", "system_gesture"}, {"gesture", "space_right"}}},
      {"gamepad extremes", 8, device_side::gamepad_record(0x1801, -32768, 32767, 0, -16384, 255, 0),
       {{"type", "gamepad.state"},
        {"buttons", {"dpad_up", "reserved", "a"}},
        {"leftX", -1.0},
        {"leftY", 1.0},
        {"rightX", 0.0},
        {"rightY", -0.5},
        {"leftTrigger", 1.0},
        {"rightTrigger", 0.0}}},
      {"touch cancel at the edge", 9, device_side::touch_record(1.0f, 0.0f, 51, 3),
       {{"type", "touch.input"}, {"action", "cancel"}, {"touches", {{{"id", 0}, {"x", 1.0}, {"y", 0.0}, {"pressure", 0.2}}}}}},
      {"touch down", 9, device_side::touch_record(0.5f, 0.25f, 255, 0),
       {{"type", "touch.input"}, {"action", "down"}, {"touches", {{{"id", 0}, {"x", 0.5}, {"y", 0.25}, {"pressure", 1.0}}}}}},
  };
  std::uint64_t seq = 100;
  for (const auto& c : cases) {
    for (bool cbc : {false, true}) {
      if (cbc && c.kind == 9) continue;
      SCOPED_TRACE(std::string(c.name) + (cbc ? " BQT4" : " BQT3"));
      ++seq;
      Bytes d = cbc ? device_side::bqt4(s_, c.kind, seq, c.record) : device_side::bqt3(s_, c.kind, seq, c.record);
      EXPECT_EQ(d.size(), cbc ? 62u : (c.kind == 8 ? 58u : 56u));
      auto p = open(d);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->device_token, kTokenA);
      json want = c.message;
      want["seq"] = seq;
      EXPECT_EQ(p->message(), want) << p->message().dump();
      EXPECT_EQ(span_bytes(p->acknowledgement), device_side::expected_ack(s_, c.kind, seq, cbc));
    }
  }
}

// Each session keeps its own keyed cipher state: datagrams and acknowledgements of two live
// sessions, interleaved, and a forged datagram between them, leave every later one intact.
TEST_F(FastLaneDecrypt, InterleavedSessionsKeepTheirOwnKeys) {
  auto b = device_side::from_offer(reg_.issue(kTokenA, "other-connection"));
  const Bytes move = device_side::trackpad_record(1, 2, 1, 0);
  for (std::uint64_t seq = 1; seq <= 6; ++seq) {
    for (auto* s : {&s_, &b}) {
      for (std::uint8_t kind : {std::uint8_t{2}, std::uint8_t{8}}) {
        SCOPED_TRACE("seq " + std::to_string(seq) + (s == &b ? " second session" : " first session") + " kind " + std::to_string(kind));
        const Bytes record = kind == 8 ? device_side::gamepad_record(1, 0, 0, 0, 0, 0, 0) : move;
        Bytes forged = device_side::bqt3(*s, kind, seq + 100, record);
        forged.back() ^= 1;
        EXPECT_FALSE(open(forged));
        auto p = open(device_side::bqt3(*s, kind, seq, record));
        ASSERT_TRUE(p);
        EXPECT_EQ(span_bytes(p->acknowledgement), device_side::expected_ack(*s, kind, seq, false));
      }
    }
  }
}

TEST_F(FastLaneDecrypt, MalformedOrForgedDatagramsAreDropped) {
  const Bytes move = device_side::trackpad_record(1, 2, 1, 0);
  const Bytes pad = device_side::gamepad_record(1, 0, 0, 0, 0, 0, 0);
  auto other = device_side::from_offer(FastLaneRegistry().issue(kTokenA, "x"));  // a session this registry never issued
  auto wrong_key = s_;
  wrong_key.key[0] ^= 1;
  auto flip = [](Bytes d, std::size_t at) {
    d[at] ^= 0x01;
    return d;
  };
  auto grow = [](Bytes d) {
    d.push_back(0);
    return d;
  };
  auto cut = [](Bytes d, std::size_t n) {
    d.resize(n);
    return d;
  };
  Bytes bad_padding_block(16, 0);
  bad_padding_block[15] = 7;  // claims 7 padding bytes but they are not all 7
  Bytes zero_padding_block(16, 0);  // padding byte 0
  Bytes short_gamepad_block = move;  // 10 bytes of record for a kind that needs 12
  short_gamepad_block.insert(short_gamepad_block.end(), 6, 6);

  struct Case {
    const char* name;
    Bytes datagram;
  };
  std::uint64_t seq = 1;
  const std::vector<Case> cases = {
      {"empty", {}},
      {"45 bytes", cut(device_side::bqt3(s_, 2, seq, move), 45)},
      {"BQT3 move of 57 bytes", grow(device_side::bqt3(s_, 2, seq, move))},
      {"BQT3 move of 55 bytes", cut(device_side::bqt3(s_, 2, seq, move), 55)},
      {"BQT3 gamepad of 56 bytes", device_side::bqt3(s_, 8, seq, move)},
      {"BQT4 of 63 bytes", grow(device_side::bqt4(s_, 2, seq, move))},
      {"BQT4 touch", device_side::bqt4(s_, 9, seq, device_side::touch_record(0.5f, 0.5f, 1, 0))},
      {"version 2", device_side::bqt3(s_, 2, seq, move, "BQT3", 2)},
      {"kind 4", device_side::bqt3(s_, 4, seq, move)},
      {"kind 0", device_side::bqt3(s_, 0, seq, move)},
      {"magic BQT2", device_side::bqt3(s_, 2, seq, move, "BQT2")},
      {"tampered tag", flip(device_side::bqt3(s_, 2, seq, move), 55)},
      {"tampered ciphertext", flip(device_side::bqt3(s_, 2, seq, move), 31)},
      {"tampered sequence (associated data)", flip(device_side::bqt3(s_, 2, seq, move), 22)},
      {"kind changed after sealing", [&] {
         Bytes d = device_side::bqt3(s_, 2, seq, move);
         d[5] = 1;
         return d;
       }()},
      {"gamepad sealed with the trackpad nonce", [&] {
         Bytes d = device_side::bqt3(s_, 2, seq, pad);  // 58 bytes, kind 2
         d[5] = 8;
         return d;
       }()},
      {"unknown session", device_side::bqt3(other, 2, seq, move)},
      {"wrong key", device_side::bqt3(wrong_key, 2, seq, move)},
      {"BQT4 wrong key", device_side::bqt4(wrong_key, 2, seq, move)},
      {"BQT4 tampered tag", flip(device_side::bqt4(s_, 2, seq, move), 61)},
      {"BQT4 tampered block", flip(device_side::bqt4(s_, 2, seq, move), 40)},
      {"BQT4 bad padding under a valid tag", device_side::bqt4(s_, 2, seq, move, &bad_padding_block)},
      {"BQT4 zero padding byte under a valid tag", device_side::bqt4(s_, 2, seq, move, &zero_padding_block)},
      {"BQT4 gamepad with a 10-byte record", device_side::bqt4(s_, 8, seq, move, &short_gamepad_block)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open(c.datagram));
  }
  // None of them touched the windows: sequence 1 is still fresh in every family and mode.
  EXPECT_TRUE(open(device_side::bqt3(s_, 2, seq, move)));
  EXPECT_TRUE(open(device_side::bqt3(s_, 8, seq, pad)));
}

TEST_F(FastLaneDecrypt, RecordsOutOfRangeAreDroppedButUseUpTheirSequence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::uint8_t kind;
    Bytes record;
  };
  const std::vector<Case> cases = {
      {"contact x 10000.5", 1, device_side::trackpad_record(10000.5f, 0, 1, 0)},
      {"contact NaN", 1, device_side::trackpad_record(nan, 0, 1, 0)},
      {"move y -inf", 2, device_side::trackpad_record(0, -inf, 1, 0)},
      {"move with natural byte 1", 2, device_side::trackpad_record(1, 1, 1, 1)},
      {"contact with natural byte 2", 1, device_side::trackpad_record(1, 1, 1, 2)},
      {"scroll natural 3", 3, device_side::trackpad_record(1, 1, 2, 3)},
      {"gesture with natural byte", 7, device_side::trackpad_record(1, 0, 3, 1)},
      {"gesture x out of range", 7, device_side::trackpad_record(-20000.0f, 0, 3, 0)},
      {"touch x 1.01", 9, device_side::touch_record(1.01f, 0.5f, 1, 0)},
      {"touch y below 0", 9, device_side::touch_record(0.5f, -0.01f, 1, 0)},
      {"touch NaN", 9, device_side::touch_record(nan, 0.5f, 1, 0)},
      {"touch action 4", 9, device_side::touch_record(0.5f, 0.5f, 1, 4)},
  };
  std::uint64_t seq = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++seq;
    EXPECT_FALSE(open(device_side::bqt3(s_, c.kind, seq, c.record)));
    // The same sequence with a valid record of the same family is now a replay.
    Bytes fine = c.kind == 9 ? device_side::touch_record(0.5f, 0.5f, 1, 0) : device_side::trackpad_record(1, 1, 1, 0);
    EXPECT_FALSE(open(device_side::bqt3(s_, c.kind == 9 ? 9 : 2, seq, fine)));
  }
}

TEST_F(FastLaneDecrypt, ReplayWindowPerFamily) {
  const Bytes move = device_side::trackpad_record(1, 1, 1, 0);
  const Bytes pad = device_side::gamepad_record(0, 0, 0, 0, 0, 0, 0);
  const Bytes touch = device_side::touch_record(0.5f, 0.5f, 1, 1);

  // The same datagram twice: accepted once.
  Bytes d = device_side::bqt3(s_, 2, 5, move);
  EXPECT_TRUE(open(d));
  EXPECT_FALSE(open(d));
  // Sequence 5 once in each family, in either mode (the mode does not make a new family).
  EXPECT_TRUE(open(device_side::bqt3(s_, 8, 5, pad)));
  EXPECT_TRUE(open(device_side::bqt3(s_, 9, 5, touch)));
  EXPECT_FALSE(open(device_side::bqt4(s_, 8, 5, pad)));
  EXPECT_FALSE(open(device_side::bqt4(s_, 1, 5, move)));
  // Trackpad kinds share one window.
  EXPECT_FALSE(open(device_side::bqt3(s_, 3, 5, move)));

  // 63 behind the newest: accepted once; 64 behind: refused.
  EXPECT_TRUE(open(device_side::bqt3(s_, 2, 1000, move)));
  EXPECT_TRUE(open(device_side::bqt3(s_, 2, 937, move)));
  EXPECT_FALSE(open(device_side::bqt3(s_, 2, 937, move)));
  EXPECT_FALSE(open(device_side::bqt3(s_, 2, 936, move)));
  // Out of order inside the window is fine.
  EXPECT_TRUE(open(device_side::bqt4(s_, 2, 999, move)));
  EXPECT_TRUE(open(device_side::bqt3(s_, 2, 998, move)));
}

TEST(FastLaneReplay, AcceptSequenceRule) {
  struct Step {
    std::uint64_t seq;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"sequence 0 at most once", {{0, true}, {0, false}, {1, true}, {0, false}}},
      {"first sequence anything", {{1ull << 63, true}, {(1ull << 63) - 63, true}, {(1ull << 63) - 64, false}}},
      {"jump of 64 forgets everything older", {{10, true}, {74, true}, {11, true}, {10, false}, {74, false}}},
      {"jump of 63 keeps the bitmap", {{10, true}, {73, true}, {10, false}, {11, true}}},
      {"max sequence", {{UINT64_MAX, true}, {UINT64_MAX, false}, {UINT64_MAX - 1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t newest = 0, bitmap = 0;
    for (const auto& s : c.steps) EXPECT_EQ(transport_security::accept_sequence(newest, bitmap, s.seq), s.accepted) << s.seq;
  }
}

TEST(FastLaneCrypto, HmacAndSubkeysAndButtons) {
  // RFC 4231 test case 2; HMAC zero-extends a short key, so "Jefe" padded to 32 bytes is the same key.
  std::array<std::uint8_t, 32> jefe{'J', 'e', 'f', 'e'};
  const std::string msg = "what do ya want for nothing?";
  auto mac = transport_security::legacy_hmac(jefe, {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
  EXPECT_EQ(support::to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(transport_security::legacy_subkey(jefe, {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}), mac);

  EXPECT_EQ(transport_security::decode_gamepad_buttons(0x1801), (std::vector<std::string>{"dpad_up", "reserved", "a"}));
  EXPECT_TRUE(transport_security::decode_gamepad_buttons(0).empty());
  EXPECT_EQ(transport_security::decode_gamepad_buttons(0xFFFF),
            (std::vector<std::string>{"dpad_up", "dpad_down", "dpad_left", "dpad_right", "start", "back", "left_stick", "right_stick",
                                      "left_bumper", "right_bumper", "guide", "reserved", "a", "b", "x", "y"}));
}

TEST(FastLaneCrypto, AcknowledgementFamilies) {
  transport_security::FastLaneSession s;
  s.key.fill(7);
  s.nonce_prefix = {1, 2, 3, 4};
  s.authentication_key = transport_security::legacy_subkey(s.key, device_side::label(transport_security::fast_lane::kAuthenticationLabel));
  transport_security::SessionId id{};
  id.fill(9);
  using transport_security::encrypted_acknowledgement;
  EXPECT_FALSE(encrypted_acknowledgement(id, 1, s, true, true, false));
  EXPECT_FALSE(encrypted_acknowledgement(id, 1, s, false, true, true));
  std::set<Bytes> tags;
  std::set<std::string> magics;
  for (auto [gamepad, touch, cbc] : {std::tuple{false, false, false}, {true, false, false}, {false, true, false}, {false, false, true},
                                     {true, false, true}}) {
    auto ack = encrypted_acknowledgement(id, 1, s, gamepad, touch, cbc);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)[4], 1);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), ack->begin() + 5));
    EXPECT_EQ((*ack)[21], 1);
    magics.emplace(ack->begin(), ack->begin() + 4);
    tags.emplace(ack->begin() + 29, ack->end());
  }
  EXPECT_EQ(magics, (std::set<std::string>{"BQA3", "BQG3", "BQT5", "BQA4", "BQG4"}));
  EXPECT_EQ(tags.size(), 5u);
}

TEST(FastLaneRegistryLife, ConnectionsTokensAndExpiry) {
  fixtures::ScopedManualClock clock;
  FastLaneRegistry reg;
  const Bytes move = device_side::trackpad_record(1, 1, 1, 0);
  auto a1 = device_side::from_offer(reg.issue(kTokenA, "conn-1"));
  auto a2 = device_side::from_offer(reg.issue(kTokenA, "conn-1"));  // renewal: the first stays usable
  auto a3 = device_side::from_offer(reg.issue(kTokenA, "conn-2"));
  auto b1 = device_side::from_offer(reg.issue(kTokenB, "conn-3"));
  EXPECT_EQ(reg.session_count(), 4u);
  std::uint64_t seq = 1;
  EXPECT_TRUE(reg.decrypt(device_side::bqt3(a1, 2, seq++, move)));
  EXPECT_TRUE(reg.decrypt(device_side::bqt3(a2, 2, seq++, move)));

  reg.revoke_connection("conn-1");
  EXPECT_FALSE(reg.decrypt(device_side::bqt3(a1, 2, seq++, move)));
  EXPECT_FALSE(reg.decrypt(device_side::bqt3(a2, 2, seq++, move)));
  EXPECT_TRUE(reg.decrypt(device_side::bqt3(a3, 2, seq++, move)));
  reg.revoke_connection("no-such-connection");
  reg.revoke_token("f");  // neither is an error

  reg.revoke_token(kTokenA);
  EXPECT_FALSE(reg.decrypt(device_side::bqt3(a3, 2, seq++, move)));
  auto p = reg.decrypt(device_side::bqt3(b1, 2, seq++, move));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->device_token, kTokenB);
  EXPECT_EQ(reg.session_count(), 1u);

  // Expiry: usable just before 1800 s, gone at 1800 s without any revocation.
  clock->advance(std::chrono::seconds(1799));
  EXPECT_TRUE(reg.decrypt(device_side::bqt3(b1, 2, seq++, move)));
  auto fresh = device_side::from_offer(reg.issue(kTokenB, "conn-3"));
  EXPECT_EQ(reg.session_count(), 2u);
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(reg.decrypt(device_side::bqt3(b1, 2, seq++, move)));
  EXPECT_EQ(reg.session_count(), 1u);  // purged by the datagram
  EXPECT_TRUE(reg.decrypt(device_side::bqt3(fresh, 2, seq++, move)));

  // An issue purges too.
  clock->advance(std::chrono::seconds(1800));
  EXPECT_EQ(reg.session_count(), 1u);
  reg.issue(kTokenA, "conn-9");
  EXPECT_EQ(reg.session_count(), 1u);
}

}  // namespace
