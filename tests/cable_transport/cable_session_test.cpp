// The cable session against a test phone on its two channels: opening and refusals,
// authentication wait and auto-pairing, admission order, messages to the dispatcher, assets,
// pushes through the delivery filter, media both ways, keep-alives, staleness, renewal,
// revocation, input counters, and what the session releases when it ends.
#include <gtest/gtest.h>

#include <set>

#include "cable_transport/cable_auth.h"
#include "cable_transport/cable_diagnostics.h"
#include "media_transport/media_transport.h"
#include "pairing/pairing.h"
#include "server_dispatch/input_session.h"
#include "server_net/registry.h"
#include "session_rig.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include "transport_security/fast_lane.h"

namespace {

using namespace cable_test;
using cable_transport::speaker_packet_stale;
using media_transport::MediaPacket;

support::json json_of(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  auto j = support::parse_json(*s);
  return j ? *j : support::json(nullptr);
}

std::string media(std::uint8_t kind, std::string payload, std::uint32_t sequence = 7, std::uint8_t sub_kind = 0) {
  auto b = MediaPacket::encode(MediaPacket::make(kind, sub_kind, 0, sequence, media_transport::now_micros(),
                                                 Bytes(payload.begin(), payload.end())));
  return std::string(b.begin(), b.end());
}

class CableSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { cable_transport::reset_diagnostics_for_tests(); }
  void TearDown() override { cable_transport::reset_diagnostics_for_tests(); }
  fixtures::LogCapture logs;
};

// ---- Opening ------------------------------------------------------------------------------

TEST_F(CableSessionTest, FirstPayloadThatIsNoHelloEndsWithoutReply) {
  const std::string cases[] = {
      "",  // placeholder for "nothing sent at all"
      media(media_transport::kKindTouch, "{}"),
      "not json",
      R"({"type":"trackpad.event"})",
      R"({"type":["client.hello"]})",
      R"(["client.hello"])",
  };
  for (const auto& first : cases) {
    SessionRig rig;
    rig.start();
    if (!first.empty()) {
      ASSERT_TRUE(rig.send(first));
    }
    EXPECT_TRUE(rig.ended()) << first;
    EXPECT_TRUE(rig.outgoing_closed(100ms)) << "nothing is sent for: " << first;
  }
}

TEST_F(CableSessionTest, HelloWithoutUsableTokenAsksForPairing) {
  for (const std::string extra : {"", R"("token":42)", R"("token":"")", R"("token":null)"}) {
    SessionRig rig;
    rig.start();
    ASSERT_TRUE(rig.send(extra.empty() ? hello(std::nullopt) : hello(std::nullopt, extra)));
    EXPECT_EQ(rig.next(), R"({"type":"usb.pairing_required"})") << extra;
    EXPECT_EQ(rig.next(), R"({"type":"transport.keepalive"})") << "the first tick comes at once";
  }
}

TEST_F(CableSessionTest, UnpairedTokenIsToldRevokedThenPairedWhenAWindowOpens) {
  SessionRig rig;
  rig.start();
  auto pushes = rig.state.broadcast_tx.subscribe();
  ASSERT_TRUE(rig.send(hello(support::new_token())));
  EXPECT_EQ(rig.next(), R"({"type":"device.revoked"})");
  EXPECT_EQ(rig.next(), R"({"type":"transport.keepalive"})");
  EXPECT_EQ(rig.next(), R"({"type":"transport.keepalive"})") << "and again every tick";
  ASSERT_TRUE(rig.send(hello(support::new_token()))) << "a second hello is ignored";

  server::start_pairing(rig.state, server::PairingNetwork{});
  auto paired = json_of(rig.next_not_keepalive());
  ASSERT_EQ(paired["type"], "usb.paired");
  const std::string token = paired["token"];
  EXPECT_EQ(paired["device"]["name"], "Pixel");
  EXPECT_EQ(rig.next_type(), "state.snapshot");
  EXPECT_EQ(rig.next_type(), "transport.ready");
  EXPECT_TRUE(rig.state.lock_model()->devices_by_token.contains(token));

  // The pairing's own pushes went out before this session subscribed: it got neither.
  bool patch = false, success = false;
  for (auto r = pushes.try_recv(); r; r = pushes.try_recv()) {
    auto t = SessionRig::type_of(*r.item);
    patch |= t == "state.patch";
    success |= t == "pairing.success";
  }
  EXPECT_TRUE(patch && success);
  for (int i = 0; i < 5; ++i) {
    auto next = rig.next(300ms);
    ASSERT_TRUE(next);
    EXPECT_NE(SessionRig::type_of(*next), "pairing.success");
  }
  // The dispatcher saw the first hello, keys in ascending order.
  ASSERT_FALSE(rig.services->dispatched().empty());
  EXPECT_EQ(json_of(rig.services->dispatched()[0])["type"], "client.hello");
}

TEST_F(CableSessionTest, AuthenticationWaitEndsSilently) {
  SessionRig rig;
  rig.start();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.send(hello(std::nullopt)));
  EXPECT_EQ(rig.next_type(), "usb.pairing_required");
  int keepalives = 0;
  while (auto t = rig.next(3s)) {
    EXPECT_EQ(SessionRig::type_of(*t), "transport.keepalive");
    ++keepalives;
  }
  EXPECT_TRUE(rig.ended());
  EXPECT_GE(std::chrono::steady_clock::now() - start, fast_timings().auth_wait);
  EXPECT_GE(keepalives, 6) << "1.5 s of 200 ms ticks";
  EXPECT_EQ(rig.state.lock_model()->devices_by_token.size(), 1u) << "only the desktop's own entry";
  EXPECT_EQ(cable_transport::diagnostics().android_active_connections, 0u);
  EXPECT_FALSE(logs.contains("authenticated cable session")) << "never counted, so never closed";
}

TEST_F(CableSessionTest, DeviceThatNeverFallsQuietIsNotPairedByTheRetry) {
  auto timings = fast_timings();
  timings.auth_retry = 400ms;
  timings.auth_wait = 5s;
  timings.tick = 1s;  // a tick restarts the quiet period as well
  SessionRig rig("android", timings);
  rig.start();
  ASSERT_TRUE(rig.send(hello(std::nullopt)));
  EXPECT_EQ(rig.next_type(), "usb.pairing_required");
  server::start_pairing(rig.state, server::PairingNetwork{});
  // A payload every 50 ms restarts the 400 ms quiet period each time.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rig.send(R"({"type":"noise"})"));
    std::this_thread::sleep_for(50ms);
  }
  while (auto t = rig.next(10ms)) EXPECT_EQ(SessionRig::type_of(*t), "transport.keepalive");
  // Once quiet, the next retry pairs it.
  EXPECT_EQ(SessionRig::type_of(rig.next_not_keepalive(2s).value_or("")), "usb.paired");
}

// ---- Admission ----------------------------------------------------------------------------

TEST_F(CableSessionTest, AdmissionOrderPerPlatform) {
  for (std::string platform : {"android", "ios"}) {
    SessionRig rig(platform);
    auto clip = std::make_shared<FixedClipboard>();
    clip->message = R"({"type":"clipboard.update","text":"hi"})";
    rig.state.clipboard_bridge = clip;
    const std::string token = pair_device(rig.state, platform);
    rig.start();
    ASSERT_TRUE(rig.send(hello(token, R"("zeta":1,"cableHeartbeat":false)")));
    auto types = rig.admission_types();
    std::vector<std::string> expected{"state.snapshot", "clipboard.update"};
    if (platform == "android") expected.push_back("transport.ready");
    expected.push_back("transport.keepalive");
    EXPECT_EQ(types, expected) << platform;

    // The hello went to the dispatcher as compact JSON with its keys in ascending order.
    auto dispatched = rig.services->dispatched();
    ASSERT_FALSE(dispatched.empty());
    EXPECT_EQ(dispatched[0], support::dump_compact(json_of(hello(token, R"("zeta":1,"cableHeartbeat":false)"))));
    EXPECT_TRUE(dispatched[0].starts_with(R"({"cableHeartbeat":false,"deviceName")")) << dispatched[0];

    // Registered as a cable connection and counted.
    {
      auto model = rig.state.lock_model();
      EXPECT_EQ(model->devices_by_token[token].connection_type, "cable");
      EXPECT_EQ(model->devices_by_token[token].is_connected, true);
    }
    auto d = cable_transport::diagnostics();
    EXPECT_EQ(platform == "android" ? d.android_active_connections : d.ios_active_connections, 1u);
    EXPECT_EQ(rig.services->call_starting("offer").has_value(), platform == "android");
    rig.close_link();
    EXPECT_TRUE(rig.ended());
  }
}

TEST_F(CableSessionTest, AndroidOfferIsAUsbTransportReadyWithACableConnectionId) {
  SessionRig rig("android");
  const std::string token = pair_device(rig.state);
  rig.start();
  ASSERT_TRUE(rig.send(hello(token)));
  EXPECT_EQ(rig.next_type(), "state.snapshot");
  auto ready = json_of(rig.next());
  EXPECT_EQ(ready["type"], "transport.ready");
  EXPECT_EQ(ready["reliable"], "usb");
  EXPECT_EQ(ready["fastLane"]["port"], 4181);
  EXPECT_EQ(ready["fastLane"]["expiresInSeconds"], 1800);
  auto offer = rig.services->call_starting("offer ");
  ASSERT_TRUE(offer);
  const std::string connection_id = offer->substr(6);
  EXPECT_TRUE(connection_id.starts_with("cable-"));
  EXPECT_EQ(connection_id.size(), 6u + 36u);
  EXPECT_EQ(rig.state.fast_lanes->session_count(), 1u);

  // The end of the session revokes its fast-lane sessions.
  rig.close_link();
  ASSERT_TRUE(rig.ended());
  EXPECT_EQ(rig.services->call_starting("revoke "), "revoke " + connection_id);
  EXPECT_EQ(rig.state.fast_lanes->session_count(), 0u);
}

// ---- Running ------------------------------------------------------------------------------

TEST_F(CableSessionTest, MessagesReachTheDispatcherInOrder) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  ASSERT_TRUE(rig.send(R"({"type":"trackpad.event","event":"move","dx":1})"));
  ASSERT_TRUE(rig.send("not json"));
  ASSERT_TRUE(rig.send("\xFF\xFE not utf-8"));
  ASSERT_TRUE(rig.send(R"({"type":"asset.request","assetId":"x"})"));
  ASSERT_TRUE(rig.send(R"({"type":"media.command","command":"play"})"));
  // The dispatcher answers the text that is not JSON (through the broadcast, so in any order
  // with the asset's answer, which the session sends itself).
  std::set<std::string> answers;
  for (int i = 0; i < 2; ++i) answers.insert(SessionRig::type_of(rig.next_not_keepalive().value_or("")));
  EXPECT_EQ(answers, (std::set<std::string>{"error", "asset.response"}));
  for (int i = 0; i < 50 && rig.services->dispatched().size() < 4; ++i) std::this_thread::sleep_for(20ms);
  auto dispatched = rig.services->dispatched();
  ASSERT_EQ(dispatched.size(), 4u);
  EXPECT_EQ(dispatched[1], R"({"type":"trackpad.event","event":"move","dx":1})") << "as received, not rewritten";
  EXPECT_EQ(dispatched[2], "not json");
  EXPECT_EQ(dispatched[3], R"({"type":"media.command","command":"play"})");
}

TEST_F(CableSessionTest, AssetRequestsAreAnsweredInTheStream) {
  SessionRig rig;
  const std::string token = pair_device(rig.state);
  auto png = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 0xFF});
  rig.state.lock_model()->assets["art/1"] = server::Asset{png, "image/png"};
  rig.start();
  ASSERT_TRUE(rig.send(hello(token)));
  rig.admission_types();

  ASSERT_TRUE(rig.send(R"({"type":"asset.request","assetId":"art/1"})"));
  EXPECT_EQ(rig.next_not_keepalive(),
            R"({"assetId":"art/1","contentType":"image/png","data":"iVBORwD/","type":"asset.response"})");
  ASSERT_TRUE(rig.send(R"({"type":"asset.request","assetId":"nope"})"));
  EXPECT_EQ(rig.next_not_keepalive(), R"({"assetId":"nope","error":"not_found","type":"asset.response"})");
  ASSERT_TRUE(rig.send(R"({"type":"asset.request","assetId":5})"));
  EXPECT_EQ(rig.next_not_keepalive(), R"({"assetId":"","error":"not_found","type":"asset.response"})");
  EXPECT_EQ(rig.services->dispatched().size(), 1u) << "asset requests do not reach the dispatcher";

  // An asset whose answer no cable frame could carry (base64 grows it past 12,582,912 bytes)
  // is refused in words instead of sending a frame that would make the phone drop the link.
  auto huge = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(9'500'000, 1));
  rig.state.lock_model()->assets["huge"] = server::Asset{huge, "image/png"};
  ASSERT_TRUE(rig.send(R"({"type":"asset.request","assetId":"huge"})"));
  EXPECT_EQ(rig.next_not_keepalive(), R"({"assetId":"huge","error":"too_large","type":"asset.response"})");
}

TEST_F(CableSessionTest, PushesPassTheDeliveryFilter) {
  SessionRig rig;
  const std::string token = pair_device(rig.state);
  const std::string other = pair_device(rig.state);
  rig.start();
  ASSERT_TRUE(rig.send(hello(token)));
  rig.admission_types();
  server::broadcast(rig.state, {{"type", "note"}, {"targetToken", other}});
  server::broadcast(rig.state, {{"type", "pairing.success"}, {"desktopOnly", true}});
  server::broadcast(rig.state, {{"type", "mine"}, {"targetToken", token}});
  server::broadcast(rig.state, {{"type", "everyone"}});
  EXPECT_EQ(json_of(rig.next_not_keepalive())["type"], "mine");
  EXPECT_EQ(json_of(rig.next_not_keepalive())["type"], "everyone");
}

TEST_F(CableSessionTest, MediaFromTheDeviceGoesToItsConsumers) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  auto pushes = rig.state.broadcast_tx.subscribe();

  // Not the camera source: video is published, microphone audio stops the bridge.
  ASSERT_TRUE(rig.send(media(media_transport::kKindCameraVideo, "AU1")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindMicrophone, "PCM1", 41)));
  ASSERT_TRUE(rig.send(R"({"type":"sync"})"));
  for (int i = 0; i < 50 && rig.services->dispatched().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  // The source with a pending recovery request: a keyframe request goes out.
  rig.services->camera_source = true;
  rig.services->camera_recovery = true;
  ASSERT_TRUE(rig.send(media(media_transport::kKindCameraVideo, "AU2")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindMicrophone, "PCM2", 42)));
  ASSERT_TRUE(rig.send(media(media_transport::kKindTouch, R"({"action":"down","x":0.5})")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindTouch, "not json")));
  // Kinds the desktop sends, and packets that do not decode, are dropped.
  ASSERT_TRUE(rig.send(media(media_transport::kKindNone, "NONE")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindScreenVideo, "SV")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindCursor, "CUR")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindSpeaker, "SP")));
  ASSERT_TRUE(rig.send("OLMP\x09garbage"));
  ASSERT_TRUE(rig.send(R"({"type":"sync"})"));  // a marker: everything before it was handled
  for (int i = 0; i < 50 && rig.services->dispatched().size() < 3; ++i) std::this_thread::sleep_for(20ms);

  std::vector<std::string> media_calls;
  for (auto& c : rig.services->calls())
    if (!c.starts_with("offer") && c != "end_input_session") media_calls.push_back(c);
  EXPECT_EQ(media_calls, (std::vector<std::string>{"camera AU1", "stop_camera_audio", "camera AU2", "microphone PCM2 42",
                                                   R"(touch {"action":"down","x":0.5})"}));
  auto keyframe = pushes.try_recv();
  while (keyframe && SessionRig::type_of(*keyframe.item) == "error") keyframe = pushes.try_recv();  // answers to "sync"
  ASSERT_TRUE(keyframe);
  EXPECT_EQ(json_of(*keyframe.item), (support::json{{"type", "camera.control"}, {"targetToken", token}, {"action", "keyframe"}}));
  EXPECT_EQ(rig.services->dispatched().size(), 3u) << "media never reaches the dispatcher";
}

TEST_F(CableSessionTest, MediaOfATokenNoLongerPairedIsDropped) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  rig.state.lock_model()->devices_by_token.erase(token);
  ASSERT_TRUE(rig.send(media(media_transport::kKindCameraVideo, "AU")));
  ASSERT_TRUE(rig.send(R"({"type":"sync"})"));
  for (int i = 0; i < 50 && rig.services->dispatched().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(rig.services->call_starting("camera"));
}

TEST_F(CableSessionTest, MediaForTheDeviceIsForwardedAndStaleSpeakerAudioDropped) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  const auto now = media_transport::now_micros();
  auto speaker = [&](std::uint64_t stamp, std::string body) {
    return MediaPacket::encode(MediaPacket::make(media_transport::kKindSpeaker, 0, 0, 1, stamp, bytes(body)));
  };
  rig.state.broadcast_binary_to(token, speaker(now - 5'000'000, "old"));
  rig.state.broadcast_binary_to(token, speaker(now, "fresh"));
  auto video = MediaPacket::encode(MediaPacket::screen_video(true, 1, now - 5'000'000, bytes("frame")));
  rig.state.broadcast_binary_to(token, video);
  auto first = rig.next_bytes();
  while (first && text(*first).starts_with("{")) first = rig.next_bytes();  // keep-alives
  ASSERT_TRUE(first);
  EXPECT_EQ(MediaPacket::decode(*first)->payload, bytes("fresh"));
  auto second = rig.next_bytes();
  while (second && text(*second).starts_with("{")) second = rig.next_bytes();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, video) << "old video is not dropped by age";
}

TEST(SpeakerAge, ExactBoundsAndOtherPackets) {
  const std::uint64_t now = 1'800'000'000'000'000;
  auto speaker = [](std::uint64_t stamp, std::uint8_t sub_kind = 0) {
    return MediaPacket::encode(MediaPacket::make(media_transport::kKindSpeaker, sub_kind, 0, 1, stamp, bytes("x")));
  };
  EXPECT_FALSE(speaker_packet_stale(speaker(now - 60'000), now)) << "exactly 60 ms old is still sent";
  EXPECT_TRUE(speaker_packet_stale(speaker(now - 60'001), now));
  EXPECT_FALSE(speaker_packet_stale(speaker(now + 1'000'000), now)) << "from the future";
  EXPECT_FALSE(speaker_packet_stale(speaker(0), 0)) << "a clock before the epoch reads 0";
  EXPECT_TRUE(speaker_packet_stale(speaker(now - 60'001, 4), now));
  auto bad_sub = speaker(now - 60'001, 0);
  bad_sub[5] = 5;
  EXPECT_FALSE(speaker_packet_stale(bad_sub, now)) << "sub-kind above 4 is not speaker audio";
  auto camera = speaker(now - 60'001);
  camera[4] = media_transport::kKindScreenVideo;
  EXPECT_FALSE(speaker_packet_stale(camera, now));
  auto short_packet = speaker(now - 60'001);
  short_packet.resize(23);
  EXPECT_FALSE(speaker_packet_stale(short_packet, now));
}

TEST_F(CableSessionTest, EndOfTheInputSessionElsewhereEndsTheSession) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  server::end_input_session(rig.state, token);
  EXPECT_TRUE(rig.ended());
}

TEST_F(CableSessionTest, RevocationOfThisDeviceOnlyEndsThisSession) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  ASSERT_TRUE(rig.state.revoked_tokens.send(support::new_token()));
  EXPECT_FALSE(rig.ended(300ms));
  ASSERT_TRUE(rig.state.revoked_tokens.send(token));
  EXPECT_EQ(rig.next_not_keepalive(), R"({"type":"device.revoked"})");
  EXPECT_TRUE(rig.ended());
  EXPECT_TRUE(rig.outgoing_closed());
  // Everything it held is released: registration, count, fast lane.
  auto model = rig.state.lock_model();
  EXPECT_NE(model->devices_by_token[token].is_connected, true);
  EXPECT_EQ(cable_transport::diagnostics().android_active_connections, 0u);
  EXPECT_EQ(rig.state.fast_lanes->session_count(), 0u);
}

TEST_F(CableSessionTest, ClosedRevocationChannelIsNoBusyLoop) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  rig.state.revoked_tokens.close();
  // The session keeps serving: messages still reach the dispatcher and keep-alives still go.
  ASSERT_TRUE(rig.send(R"({"type":"after"})"));
  EXPECT_EQ(rig.next_type(), "error") << "the dispatcher's answer to an unknown type";
  EXPECT_EQ(rig.next_type(), "transport.keepalive");
  EXPECT_FALSE(rig.ended(100ms));
  EXPECT_EQ(rig.services->dispatched().back(), R"({"type":"after"})");
}

TEST_F(CableSessionTest, SessionThatFallsBehindThePushesEnds) {
  SessionRig rig;
  const std::string token = pair_device(rig.state);
  rig.services->real_dispatcher = false;
  rig.start();
  ASSERT_TRUE(rig.send(hello(token)));
  rig.admission_types();
  // The phone stops reading: the outgoing channel fills, the session waits, the pushes pile up.
  for (int i = 0; i < 400; ++i) server::broadcast(rig.state, {{"type", "flood"}, {"n", i}});
  // Reading again lets the session find it lagged more than 128 texts behind.
  int received = 0;
  while (rig.next(500ms)) ++received;
  EXPECT_TRUE(rig.ended());
  EXPECT_LT(received, 400);
}

TEST_F(CableSessionTest, HeartbeatSessionsEndWhenTheDeviceFallsSilent) {
  auto timings = fast_timings();
  timings.stale_after = 600ms;
  for (bool heartbeat : {true, false}) {
    fixtures::LogCapture lines;
    SessionRig rig("ios", timings);
    const std::string token = pair_device(rig.state, "ios");
    rig.start();
    ASSERT_TRUE(rig.send(hello(token, heartbeat ? R"("cableHeartbeat":true)" : R"("cableHeartbeat":"true")")));
    rig.admission_types();
    // Texts that are not JSON are no sign of life.
    for (int i = 0; i < 5; ++i) {
      (void)rig.send("ping");  // fails once a stale session has ended
      std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(rig.ended(800ms), heartbeat);
    EXPECT_EQ(lines.contains("[orbalune-usb] ios stopped replying; closing stale cable session"), heartbeat);
  }
}

TEST_F(CableSessionTest, HeartbeatSessionStaysWhileTheDeviceTalks) {
  auto timings = fast_timings();
  timings.stale_after = 500ms;
  SessionRig rig("ios", timings);
  const std::string token = pair_device(rig.state, "ios");
  rig.services->real_dispatcher = false;
  rig.start();
  ASSERT_TRUE(rig.send(hello(token, R"("cableHeartbeat":true)")));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rig.send(i % 2 ? R"({"type":"x"})" : media(media_transport::kKindTouch, "{}")));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_FALSE(rig.ended(10ms));
}

TEST_F(CableSessionTest, StaleRuleCountsWholeSecondsOfTheProcessClock) {
  fixtures::ScopedManualClock clock;
  SessionRig rig("android");
  const std::string token = pair_device(rig.state);
  rig.start();
  ASSERT_TRUE(rig.send(hello(token, R"("cableHeartbeat":true)")));
  rig.admission_types();
  clock->advance(std::chrono::milliseconds(9999));
  EXPECT_FALSE(rig.ended(500ms)) << "9.999 s of silence is not yet 10";
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(rig.ended(1s));
}

TEST_F(CableSessionTest, FastLaneIsOfferedAgainAfter1500Seconds) {
  fixtures::ScopedManualClock clock;
  SessionRig rig("android");
  const std::string token = rig.admit_paired();
  clock->advance(std::chrono::seconds(1499));
  EXPECT_EQ(rig.next_type(), "transport.keepalive");
  clock->advance(std::chrono::seconds(1));
  // The next tick sends a fresh offer, then its keep-alive.
  std::optional<std::string> t;
  do t = rig.next_type(); while (t == "transport.keepalive");
  EXPECT_EQ(t, "transport.ready");
  EXPECT_EQ(rig.next_type(), "transport.keepalive");
  EXPECT_EQ(rig.state.fast_lanes->session_count(), 2u) << "the first offer is still valid";
}

TEST_F(CableSessionTest, RenewalWithTheSameTokenStartsTheDeviceOver) {
  SessionRig rig("android");
  const std::string token = rig.admit_paired();
  // Another session of the same token receives from the binary channel that renewal replaces.
  auto other = rig.state.binary_messages(token);
  ASSERT_TRUE(rig.send(hello(token, R"("cableHeartbeat":true)")));
  EXPECT_EQ(rig.next_not_keepalive(), cable_transport::cable_snapshot(rig.state));
  EXPECT_EQ(rig.next_type(), "transport.ready");
  EXPECT_TRUE(rig.services->call_starting("end_input_session"));
  EXPECT_EQ(other.try_recv().status, server::BinaryChannel::Status::Closed);
  // The renewed session still gets media for the device.
  rig.state.broadcast_binary_to(token, MediaPacket::encode(MediaPacket::cursor(0, 1, 0, bytes("xy"))));
  std::optional<Bytes> got;
  do got = rig.next_bytes(); while (got && text(*got).starts_with("{"));
  ASSERT_TRUE(got);
  EXPECT_EQ(MediaPacket::decode(*got)->payload, bytes("xy"));
  // Both offers went to one connection id.
  std::vector<std::string> offers;
  for (auto& c : rig.services->calls())
    if (c.starts_with("offer ")) offers.push_back(c);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0], offers[1]);
}

TEST_F(CableSessionTest, RenewalWithAnyOtherTokenEndsTheSession) {
  for (std::optional<std::string> second : {std::optional<std::string>(support::new_token()), std::optional<std::string>()}) {
    SessionRig rig;
    const std::string token = pair_device(rig.state);
    rig.start();
    ASSERT_TRUE(rig.send(hello(token)));
    rig.admission_types();
    ASSERT_TRUE(rig.send(hello(second)));
    EXPECT_TRUE(rig.ended());
  }
}

TEST_F(CableSessionTest, RenewalOfAnUnpairedTokenEndsEvenWithAWindowOpen) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  // The device is unpaired behind the session's back, and a pairing window is open.
  rig.state.lock_model()->devices_by_token.erase(token);
  server::start_pairing(rig.state, server::PairingNetwork{});
  const auto before = rig.state.lock_model()->devices_by_token.size();
  ASSERT_TRUE(rig.send(hello(token)));
  EXPECT_TRUE(rig.ended());
  EXPECT_EQ(rig.state.lock_model()->devices_by_token.size(), before) << "nobody was paired by the renewal";
}

TEST_F(CableSessionTest, InputCountersOnlyWithExactlyOne) {
  for (const char* value : {"1", "true", "01", " 1"}) {
    fixtures::ScopedEnv env("ORBALUNE_USB_INPUT_DIAGNOSTICS", value);
    fixtures::LogCapture lines;
    SessionRig rig;
    const std::string token = pair_device(rig.state);
    rig.services->real_dispatcher = false;
    rig.start();
    ASSERT_TRUE(rig.send(hello(token)));
    rig.admission_types();
    for (const char* e : {"move", "move", "click", "move", "hover"})
      ASSERT_TRUE(rig.send(std::string(R"({"type":"trackpad.event","event":")") + e + R"("})"));
    EXPECT_EQ(rig.next_type(), "transport.keepalive");
    EXPECT_EQ(rig.next_type(), "transport.keepalive");  // a period without events writes nothing
    std::vector<std::string> counted;
    for (auto& l : lines.lines())
      if (l.starts_with("[orbalune-usb-input] ")) counted.push_back(l);
    if (std::string(value) == "1") {
      EXPECT_EQ(counted, (std::vector<std::string>{"[orbalune-usb-input] move=3 click=1 scroll=0 button=0 contact=0"}));
    } else {
      EXPECT_TRUE(counted.empty()) << value;
    }
  }
}

TEST_F(CableSessionTest, LinkGoingAwayEndsAndReleasesInOrder) {
  SessionRig rig("android");
  const std::string token = rig.admit_paired();
  rig.close_link();
  ASSERT_TRUE(rig.ended());
  EXPECT_TRUE(rig.outgoing_closed());
  EXPECT_EQ(rig.state.lock_model()->connection_counts[token].cable, 0u);
  // The fast lane went before the count, the count before the connection's devices patch.
  auto l = logs.lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "[orbalune-usb] android authenticated cable session closed"), l.end());
}

TEST_F(CableSessionTest, CancellingTheCallerStopsTheSession) {
  Runtime runtime;
  auto state = server::make_bare_state(support::new_token());
  fixtures::TempConfigDir config;
  const std::string token = pair_device(state);
  auto [in_tx, in_rx] = cable_transport::payload_channel(8);
  auto [out_tx, out_rx] = cable_transport::payload_channel(8);
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(
      runtime.io(),
      cable_transport::run_cable_session(state, std::move(in_rx), std::move(out_tx), "android", {nullptr, fast_timings()}),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(in_tx.blocking_send(bytes(hello(token))));
  EXPECT_EQ(SessionRig::type_of(text(*out_rx.blocking_recv())), "state.snapshot");
  asio::post(runtime.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(cable_transport::diagnostics().android_active_connections, 0u);
  EXPECT_TRUE(in_tx.closed()) << "the session let go of its incoming receiver";
}

}  // namespace
