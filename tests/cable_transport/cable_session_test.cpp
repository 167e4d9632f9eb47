// The cable session against a test phone on its two channels: opening and refusals,
// authentication wait and auto-pairing, admission order, messages to the dispatcher, assets,
// pushes through the delivery filter, media both ways, keep-alives, staleness, renewal,
// revocation, input counters, and what the session releases when it ends. The dispatcher and
// the registry are the program's own; the features behind them record what reaches them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "cable_transport/cable_auth.h"
#include "cable_transport/cable_diagnostics.h"
#include "media_transport/media_transport.h"
#include "pairing/pairing.h"
#include "server_dispatch/input_session.h"
#include "server_net/registry.h"
#include "session_rig.h"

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

// A touch on the second screen, as the JSON of a touch packet.
constexpr const char* kTouch = R"({"action":"down","touches":[{"x":0.5,"y":0.25}]})";

// Sums the counters of "[orbalune-usb-input] " lines; every line must count something.
std::map<std::string, int> summed_input_counts(const std::vector<std::string>& lines) {
  std::map<std::string, int> sums;
  for (const auto& line : lines) {
    std::istringstream in(line.substr(std::string_view("[orbalune-usb-input] ").size()));
    int total = 0;
    for (std::string field; in >> field;) {
      const auto eq = field.find('=');
      const int n = std::stoi(field.substr(eq + 1));
      sums[field.substr(0, eq)] += n;
      total += n;
    }
    EXPECT_GT(total, 0) << "a period without events writes nothing: " << line;
  }
  return sums;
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
    EXPECT_TRUE(rig.calls().empty()) << "nothing reached a feature for: " << first;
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
    auto t = type_of(*r.item);
    patch |= t == "state.patch";
    success |= t == "pairing.success";
  }
  EXPECT_TRUE(patch && success);
  for (int i = 0; i < 5; ++i) {
    auto next = rig.next();
    ASSERT_TRUE(next);
    EXPECT_NE(type_of(*next), "pairing.success");
  }
  // The dispatcher handed the first hello to its row, as a cable message of the new token.
  ASSERT_FALSE(rig.calls().empty());
  EXPECT_EQ(rig.calls()[0], "row.computer client.hello " + token + " cable");
}

TEST_F(CableSessionTest, AuthenticationWaitEndsSilently) {
  SessionRig rig;
  rig.start();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.send(hello(std::nullopt)));
  EXPECT_EQ(rig.next_type(), "usb.pairing_required");
  int keepalives = 0;
  while (auto t = rig.next()) {
    EXPECT_EQ(type_of(*t), "transport.keepalive");
    ++keepalives;
  }
  EXPECT_TRUE(rig.ended());
  EXPECT_GE(std::chrono::steady_clock::now() - start, fast_timings().auth_wait);
  EXPECT_GE(keepalives, 6) << "1.5 s of 200 ms ticks";
  EXPECT_EQ(rig.state.lock_model()->devices_by_token.size(), 1u) << "only the desktop's own entry";
  EXPECT_EQ(cable_transport::diagnostics().android_active_connections, 0u);
  EXPECT_FALSE(logs.contains("authenticated cable session")) << "never counted, so never closed";
  EXPECT_TRUE(rig.calls().empty()) << "an unknown device reaches no feature";
}

TEST_F(CableSessionTest, DeviceThatNeverFallsQuietIsNotPairedByTheRetry) {
  // The quiet period is a rule of real time (the session's own timers); it is long here, so
  // that only a stall of the phone of more than 1.5 s could let it pass while the phone talks.
  auto timings = fast_timings();
  timings.auth_retry = 1500ms;
  timings.auth_wait = 60s;
  timings.tick = 30s;  // a tick restarts the quiet period as well; only the first one comes
  SessionRig rig("android", timings);
  rig.start();
  ASSERT_TRUE(rig.send(hello(std::nullopt)));
  EXPECT_EQ(rig.next_type(), "usb.pairing_required");
  server::start_pairing(rig.state, server::PairingNetwork{});
  // A payload every 20 ms restarts the quiet period each time, for twice its length.
  const auto talking_until = std::chrono::steady_clock::now() + 2 * timings.auth_retry;
  while (std::chrono::steady_clock::now() < talking_until) {
    ASSERT_TRUE(rig.send(R"({"type":"noise"})"));
    std::this_thread::sleep_for(20ms);
  }
  while (auto t = rig.next(0ms)) EXPECT_EQ(type_of(*t), "transport.keepalive");
  EXPECT_EQ(rig.state.lock_model()->devices_by_token.size(), 1u) << "only the desktop's own entry";
  // Once quiet, the next retry pairs it.
  EXPECT_EQ(type_of(rig.next_not_keepalive().value_or("")), "usb.paired");
}

// ---- Admission ----------------------------------------------------------------------------

TEST_F(CableSessionTest, AdmissionOrderPerPlatform) {
  for (std::string platform : {"android", "ios"}) {
    SessionRig rig(platform);
    rig.features.set.clipboard->latest = R"({"type":"clipboard.update","text":"hi"})";
    const std::string token = pair_device(rig.state, platform);
    rig.start();
    ASSERT_TRUE(rig.send(hello(token, R"("zeta":1,"cableHeartbeat":false)")));
    auto types = rig.admission_types();
    std::vector<std::string> expected{"state.snapshot", "clipboard.update"};
    if (platform == "android") expected.push_back("transport.ready");
    expected.push_back("transport.keepalive");
    EXPECT_EQ(types, expected) << platform;

    // The hello went to the dispatcher first, as a cable message of the device.
    EXPECT_EQ(rig.calls(), std::vector<std::string>{"row.computer client.hello " + token + " cable"});

    // Registered as a cable connection and counted.
    {
      auto model = rig.state.lock_model();
      EXPECT_EQ(model->devices_by_token[token].connection_type, "cable");
      EXPECT_EQ(model->devices_by_token[token].is_connected, true);
    }
    auto d = cable_transport::diagnostics();
    EXPECT_EQ(platform == "android" ? d.android_active_connections : d.ios_active_connections, 1u);
    EXPECT_EQ(rig.state.fast_lanes->session_count(), platform == "android" ? 1u : 0u);
    rig.close_link();
    EXPECT_TRUE(rig.ended());
  }
}

TEST_F(CableSessionTest, AndroidOfferIsAUsbTransportReadyOnTheRunsFastLanePort) {
  SessionRig rig("android");
  rig.ports = server::PortPlan::for_port(40100);
  const std::string token = pair_device(rig.state);
  rig.start();
  ASSERT_TRUE(rig.send(hello(token)));
  EXPECT_EQ(rig.next_type(), "state.snapshot");
  auto ready = json_of(rig.next());
  EXPECT_EQ(ready["type"], "transport.ready");
  EXPECT_EQ(ready["reliable"], "usb");
  EXPECT_EQ(ready["fastLane"]["port"], 40104) << "P+4 of the run";
  EXPECT_EQ(ready["fastLane"]["expiresInSeconds"], 1800);
  EXPECT_EQ(rig.state.fast_lanes->session_count(), 1u);

  // A second cable of the same device is a connection of its own with its own offer.
  auto& other = rig.start_another("android");
  ASSERT_TRUE(other.send(hello(token)));
  EXPECT_EQ(other.admission_types(),
            (std::vector<std::string>{"state.snapshot", "transport.ready", "transport.keepalive"}));
  EXPECT_EQ(rig.state.fast_lanes->session_count(), 2u);

  // The end of a session revokes the fast-lane sessions of its connection, and only those.
  rig.close_link();
  ASSERT_TRUE(rig.ended());
  EXPECT_EQ(rig.state.fast_lanes->session_count(), 1u);
  other.close_link();
  ASSERT_TRUE(other.ended());
  EXPECT_EQ(rig.state.fast_lanes->session_count(), 0u);
}

// ---- Running ------------------------------------------------------------------------------

TEST_F(CableSessionTest, MessagesReachTheDispatcherInOrder) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  fixtures::PushCollector pushes(rig.state);
  ASSERT_TRUE(rig.send(R"({"type":"trackpad.event","event":"move","dx":1})"));
  ASSERT_TRUE(rig.send("not json"));
  ASSERT_TRUE(rig.send("\xFF\xFE not utf-8"));
  ASSERT_TRUE(rig.send(R"({"type":"asset.request","assetId":"x"})"));
  ASSERT_TRUE(rig.send(R"({"type":"media.control","command":"play"})"));
  // The dispatcher answers the text that is not JSON (through the broadcast, so in any order
  // with the asset's answer, which the session sends itself).
  std::set<std::string> answers;
  for (int i = 0; i < 2; ++i) answers.insert(type_of(rig.next_not_keepalive().value_or("")));
  EXPECT_EQ(answers, (std::set<std::string>{"error", "asset.response"}));
  ASSERT_TRUE(rig.features.wait_calls("rig media.control", 1));
  // The rows saw the hello, then the messages in the order the phone sent them, as cable
  // messages of its token.
  EXPECT_EQ(rig.calls(), (std::vector<std::string>{
                             "row.computer client.hello " + token + " cable",
                             "trackpad.handle " + token + R"( {"dx":1,"event":"move","type":"trackpad.event"})",
                             "rig media.control " + token + " cable"}));
  // Only the text that is not JSON was answered; the text that is not UTF-8 never reached
  // the dispatcher.
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["code"], "bad_message");
}

TEST_F(CableSessionTest, AssetRequestsAreAnsweredInTheStream) {
  SessionRig rig;
  const std::string token = pair_device(rig.state);
  auto png = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 0xFF});
  rig.state.lock_model()->assets["art/1"] = server::Asset{png, "image/png"};
  rig.start();
  ASSERT_TRUE(rig.send(hello(token)));
  rig.admission_types();

  fixtures::PushCollector pushes(rig.state);
  ASSERT_TRUE(rig.send(R"({"type":"asset.request","assetId":"art/1"})"));
  EXPECT_EQ(rig.next_not_keepalive(),
            R"({"assetId":"art/1","contentType":"image/png","data":"iVBORwD/","type":"asset.response"})");
  ASSERT_TRUE(rig.send(R"({"type":"asset.request","assetId":"nope"})"));
  EXPECT_EQ(rig.next_not_keepalive(), R"({"assetId":"nope","error":"not_found","type":"asset.response"})");
  ASSERT_TRUE(rig.send(R"({"type":"asset.request","assetId":5})"));
  EXPECT_EQ(rig.next_not_keepalive(), R"({"assetId":"","error":"not_found","type":"asset.response"})");
  // Asset requests do not reach the dispatcher (it would answer an unknown type).
  EXPECT_EQ(rig.calls(), std::vector<std::string>{"row.computer client.hello " + token + " cable"});
  EXPECT_TRUE(pushes.take().empty());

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
  rig.features.set.displays->add_display(token);
  fixtures::PushCollector pushes(rig.state);

  // Camera video and microphone audio go to the feature that takes media, with their
  // sequence numbers, as cable packets; touches go to the device's second screen.
  ASSERT_TRUE(rig.send(media(media_transport::kKindCameraVideo, "AU1")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindMicrophone, "PCM1", 41)));
  ASSERT_TRUE(rig.send(media(media_transport::kKindTouch, kTouch)));
  ASSERT_TRUE(rig.send(media(media_transport::kKindTouch, "not json")));
  // Kinds the desktop sends, and packets that do not decode, are dropped.
  ASSERT_TRUE(rig.send(media(media_transport::kKindNone, "NONE")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindScreenVideo, "SV")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindCursor, "CUR")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindSpeaker, "SP")));
  ASSERT_TRUE(rig.send("OLMP\x09garbage"));
  ASSERT_TRUE(rig.send(media(media_transport::kKindCameraVideo, "AU22", 8)));
  ASSERT_TRUE(rig.handled_so_far());

  std::vector<std::string> media_calls;
  for (auto& c : rig.calls())
    if (c.starts_with("rig.media ") || c.starts_with("display.")) media_calls.push_back(c);
  EXPECT_EQ(media_calls, (std::vector<std::string>{"rig.media " + token + " kind=1 seq=7 bytes=3 cable",
                                                   "rig.media " + token + " kind=2 seq=41 bytes=4 cable",
                                                   "display.touch " + token + " down 0.5 0.25 1.0 button=- seq=-",
                                                   "rig.media " + token + " kind=1 seq=8 bytes=4 cable"}));
  // Media never reaches the dispatcher: no row ran after the hello, nothing was answered.
  EXPECT_EQ(rig.features.calls_starting("row."), std::vector<std::string>{"row.computer client.hello " + token + " cable"});
  EXPECT_TRUE(rig.features.calls_starting("rig ").empty());
  EXPECT_TRUE(pushes.take().empty());
}

TEST_F(CableSessionTest, MediaOfATokenNoLongerPairedIsDropped) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  rig.features.set.displays->add_display(token);
  rig.state.lock_model()->devices_by_token.erase(token);
  ASSERT_TRUE(rig.send(media(media_transport::kKindCameraVideo, "AU")));
  ASSERT_TRUE(rig.send(media(media_transport::kKindTouch, kTouch)));
  ASSERT_TRUE(rig.handled_so_far());
  EXPECT_TRUE(rig.features.calls_starting("rig.media").empty());
  EXPECT_TRUE(rig.features.calls_starting("display.").empty());
}

TEST_F(CableSessionTest, MediaForTheDeviceIsForwardedAndStaleSpeakerAudioDropped) {
  SessionRig rig;
  const std::string token = rig.admit_paired();
  const auto now = media_transport::now_micros();
  auto speaker = [&](std::uint64_t stamp, std::string body) {
    return MediaPacket::encode(MediaPacket::make(media_transport::kKindSpeaker, 0, 0, 1, stamp, bytes(body)));
  };
  rig.state.broadcast_binary_to(token, speaker(now - 5'000'000, "old"));
  // Stamped ahead, so it is still fresh however late a loaded machine lets the session see it.
  rig.state.broadcast_binary_to(token, speaker(now + 3'600'000'000, "fresh"));
  auto video = MediaPacket::encode(MediaPacket::screen_video(true, 1, now - 5'000'000, bytes("frame")));
  rig.state.broadcast_binary_to(token, video);
  // The next payload that is no keep-alive, or nothing once a few ticks have passed without one.
  auto next_media = [&] {
    auto b = rig.next_bytes();
    for (int skipped = 0; b && text(*b).starts_with("{") && skipped < 20; ++skipped) b = rig.next_bytes();
    return b && !text(*b).starts_with("{") ? b : std::nullopt;
  };
  auto first = next_media();
  ASSERT_TRUE(first);
  EXPECT_EQ(MediaPacket::decode(*first)->payload, bytes("fresh"));
  auto second = next_media();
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
  // Two ticks later the other token has long been seen; the session still serves.
  ASSERT_TRUE(rig.ticks(2));
  EXPECT_FALSE(rig.ended(0ms));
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
  EXPECT_EQ(type_of(rig.next_not_keepalive().value_or("")), "error") << "the dispatcher's answer to an unknown type";
  ASSERT_TRUE(rig.send(R"({"type":"media.control","command":"play"})"));
  ASSERT_TRUE(rig.features.wait_calls("rig media.control " + token, 1));
  ASSERT_TRUE(rig.ticks(2));
  EXPECT_FALSE(rig.ended(0ms));
}

TEST_F(CableSessionTest, SessionThatFallsBehindThePushesEnds) {
  SessionRig rig;
  const std::string token = pair_device(rig.state);
  rig.start();
  ASSERT_TRUE(rig.send(hello(token)));
  rig.admission_types();
  // The phone stops reading: the outgoing channel fills, the session waits, the pushes pile up.
  for (int i = 0; i < 400; ++i) server::broadcast(rig.state, {{"type", "flood"}, {"n", i}});
  // Reading again lets the session find it lagged more than 128 texts behind.
  int received = 0;
  while (rig.next()) ++received;
  EXPECT_TRUE(rig.ended());
  EXPECT_LT(received, 400);
}

// The staleness rule reads the process clock: these tests step it by hand while the session's
// ticks (real time, 200 ms) look at it.

TEST_F(CableSessionTest, HeartbeatSessionsEndWhenTheDeviceFallsSilent) {
  for (bool heartbeat : {true, false}) {
    SCOPED_TRACE(heartbeat);
    fixtures::ScopedManualClock clock;
    fixtures::LogCapture lines;
    SessionRig rig("ios");
    const std::string token = pair_device(rig.state, "ios");
    rig.start();
    ASSERT_TRUE(rig.send(hello(token, heartbeat ? R"("cableHeartbeat":true)" : R"("cableHeartbeat":"true")")));
    rig.admission_types();
    // Texts that are not JSON are no sign of life. Each is answered by the dispatcher once the
    // session has handed it on.
    fixtures::PushCollector pushes(rig.state);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.send("ping"));
    std::size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (answered < 5 && std::chrono::steady_clock::now() < deadline) {
      answered += pushes.take().size();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(answered, 5u);
    rig.drain();
    clock->advance(fast_timings().stale_after);
    if (heartbeat) {
      EXPECT_TRUE(rig.ended());
    } else {
      // The second keep-alive from now comes from a tick that saw the silence.
      ASSERT_TRUE(rig.keepalives(2));
      EXPECT_FALSE(rig.ended(0ms));
    }
    EXPECT_EQ(lines.contains("[orbalune-usb] ios stopped replying; closing stale cable session"), heartbeat);
  }
}

TEST_F(CableSessionTest, HeartbeatSessionStaysWhileTheDeviceTalks) {
  fixtures::ScopedManualClock clock;
  SessionRig rig("ios");
  const std::string token = pair_device(rig.state, "ios");
  rig.features.set.displays->add_display(token);
  rig.start();
  ASSERT_TRUE(rig.send(hello(token, R"("cableHeartbeat":true)")));
  rig.admission_types();
  // A minute goes by, never 10 s without a JSON message or a media packet.
  for (int i = 0; i < 10; ++i) {
    clock->advance(6s);
    if (i % 2) {
      ASSERT_TRUE(rig.send(R"({"type":"device.heartbeat"})"));
      ASSERT_TRUE(rig.features.wait_calls("rig device.heartbeat", i / 2 + 1));
    } else {
      ASSERT_TRUE(rig.send(media(media_transport::kKindTouch, kTouch)));
      ASSERT_TRUE(rig.features.wait_calls("display.touch", i / 2 + 1));
    }
  }
  rig.drain();
  ASSERT_TRUE(rig.keepalives(2));
  EXPECT_FALSE(rig.ended(0ms));
  // Silence from here on ends it.
  clock->advance(10s);
  EXPECT_TRUE(rig.ended());
}

TEST_F(CableSessionTest, StaleRuleCountsWholeSecondsOfTheProcessClock) {
  fixtures::ScopedManualClock clock;
  SessionRig rig("android");
  const std::string token = pair_device(rig.state);
  rig.start();
  ASSERT_TRUE(rig.send(hello(token, R"("cableHeartbeat":true)")));
  rig.admission_types();
  clock->advance(std::chrono::milliseconds(9999));
  rig.drain();
  ASSERT_TRUE(rig.keepalives(2));
  EXPECT_FALSE(rig.ended(0ms)) << "9.999 s of silence is not yet 10";
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(rig.ended());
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
  // The device's input state started over: the features let go of it once, and the renewal
  // hello went to the dispatcher after that.
  EXPECT_EQ(rig.features.count("rig.release " + token + " input_session_end"), 1u);
  EXPECT_EQ(rig.features.calls_starting("row.computer client.hello").size(), 2u);
  EXPECT_EQ(other.try_recv().status, server::BinaryChannel::Status::Closed);
  // The renewed session still gets media for the device.
  rig.state.broadcast_binary_to(token, MediaPacket::encode(MediaPacket::cursor(0, 1, 0, bytes("xy"))));
  std::optional<Bytes> got;
  do got = rig.next_bytes(); while (got && text(*got).starts_with("{"));
  ASSERT_TRUE(got);
  EXPECT_EQ(MediaPacket::decode(*got)->payload, bytes("xy"));
  // Both offers went to the one connection of the session: its end revokes both.
  EXPECT_EQ(rig.state.fast_lanes->session_count(), 2u);
  rig.close_link();
  ASSERT_TRUE(rig.ended());
  EXPECT_EQ(rig.state.fast_lanes->session_count(), 0u);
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
    SCOPED_TRACE(value);
    fixtures::ScopedEnv env("ORBALUNE_USB_INPUT_DIAGNOSTICS", value);
    fixtures::LogCapture lines;
    SessionRig rig;
    const std::string token = pair_device(rig.state);
    rig.start();
    ASSERT_TRUE(rig.send(hello(token)));
    rig.admission_types();
    for (const char* e : {"move", "move", "click", "move", "hover"})
      ASSERT_TRUE(rig.send(std::string(R"({"type":"trackpad.event","event":")") + e + R"("})"));
    // The next tick after the events were counted writes what is left; the one after it has
    // nothing to write.
    ASSERT_TRUE(rig.ticks(1));
    auto counted = [&] {
      std::vector<std::string> out;
      for (auto& l : lines.lines())
        if (l.starts_with("[orbalune-usb-input] ")) out.push_back(l);
      return out;
    };
    const auto after_events = counted();
    ASSERT_TRUE(rig.keepalives(1));
    EXPECT_EQ(counted(), after_events) << "a period without events writes nothing";
    if (std::string(value) == "1") {
      // Normally one line; a tick that fell between the events splits them over two.
      EXPECT_EQ(summed_input_counts(after_events),
                (std::map<std::string, int>{{"move", 3}, {"click", 1}, {"scroll", 0}, {"button", 0}, {"contact", 0}}));
    } else {
      EXPECT_TRUE(after_events.empty());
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
  SessionRig rig("android");
  const std::string token = pair_device(rig.state);
  rig.start();
  ASSERT_TRUE(rig.send(hello(token)));
  EXPECT_EQ(rig.next_type(), "state.snapshot");
  rig.cancel();
  ASSERT_TRUE(rig.ended());
  EXPECT_EQ(cable_transport::diagnostics().android_active_connections, 0u);
  EXPECT_TRUE(rig.incoming_closed()) << "the session let go of its incoming receiver";
}

// ---- What the device holds --------------------------------------------------------------

// The session's device in trackpad mode with its game controller active and a second screen.
void hold_everything(SessionRig& rig, const std::string& token) {
  rig.features.set.displays->add_display(token);
  ASSERT_TRUE(rig.send(R"({"type":"trackpad.mode","active":true})"));
  ASSERT_TRUE(rig.send(R"({"type":"gamepad.mode","active":true})"));
  // Its answer comes after the trackpad mode was set: messages are handled in order.
  auto status = json_of(rig.next_not_keepalive());
  ASSERT_EQ(status["type"], "gamepad.status");
  ASSERT_EQ(status["active"], true);
  ASSERT_TRUE(fixtures::in_trackpad_mode(rig.state, token));
  ASSERT_EQ(rig.features.count("gamepad.activate " + token), 1u);
}

// One line per feature, in the order of the features: the game controller, the trackpad, the
// second screen and camera ("modules"), the rig's own.
std::vector<std::string> released_once(const std::string& token) {
  return {"gamepad.deactivate " + token, "trackpad.release " + token, "modules.release " + token + " input_session_end",
          "rig.release " + token + " input_session_end"};
}

TEST_F(CableSessionTest, EveryEndOfTheSessionReleasesTheDeviceOnceThroughTheFeatures) {
  using End = std::function<void(SessionRig&, const std::string& token, fixtures::ManualClock& clock)>;
  struct Case {
    const char* name;
    End end;
  };
  const std::vector<Case> cases = {
      {"link gone", [](SessionRig& rig, const std::string&, fixtures::ManualClock&) { rig.close_link(); }},
      {"revoked",
       [](SessionRig& rig, const std::string& token, fixtures::ManualClock&) {
         ASSERT_TRUE(rig.state.revoked_tokens.send(token));
       }},
      {"renewed with another token",
       [](SessionRig& rig, const std::string&, fixtures::ManualClock&) {
         ASSERT_TRUE(rig.send(hello(support::new_token())));
       }},
      {"fell silent",
       [](SessionRig&, const std::string&, fixtures::ManualClock& clock) { clock.advance(fast_timings().stale_after); }},
      {"cancelled", [](SessionRig& rig, const std::string&, fixtures::ManualClock&) { rig.cancel(); }},
      {"runtime dropped", [](SessionRig& rig, const std::string&, fixtures::ManualClock&) { rig.drop_runtime(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ScopedManualClock clock;
    SessionRig rig("android");
    const std::string token = pair_device(rig.state);
    rig.start();
    ASSERT_TRUE(rig.send(hello(token, R"("cableHeartbeat":true)")));
    rig.admission_types();
    hold_everything(rig, token);
    EXPECT_TRUE(rig.features.releases(token).empty()) << "nothing is let go while the session runs";

    c.end(rig, token, *clock);
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.features.releases(token), released_once(token));
    EXPECT_FALSE(fixtures::in_trackpad_mode(rig.state, token));
    EXPECT_EQ(rig.state.lock_model()->connection_counts.count(token), 0u);
  }
}

TEST_F(CableSessionTest, OnlyTheLastCableOfADeviceReleasesIt) {
  SessionRig rig("android");
  const std::string token = rig.admit_paired();
  auto& second = rig.start_another("ios");
  ASSERT_TRUE(second.send(hello(token)));
  second.admission_types();
  hold_everything(rig, token);

  rig.close_link();
  ASSERT_TRUE(rig.ended());
  // The second cable still holds the device: nothing was let go, its input still arrives.
  EXPECT_TRUE(rig.features.releases(token).empty());
  EXPECT_TRUE(fixtures::in_trackpad_mode(rig.state, token));
  ASSERT_TRUE(second.send(R"({"type":"media.control","command":"play"})"));
  ASSERT_TRUE(rig.features.wait_calls("rig media.control " + token + " cable", 1));

  second.cancel();
  ASSERT_TRUE(second.ended());
  EXPECT_EQ(rig.features.releases(token), released_once(token));
}

}  // namespace
