// WebSocket sessions through the real start-up routine on 127.0.0.1: the endpoint's refusals
// and log lines, the first frames, dispatch order and pointer folding, pushes through the
// delivery filter, speaker packets, revocation, the normal end, and a writer that falls behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clipboard/clipboard.h"
#include "media_transport/media_transport.h"
#include "fixtures/dispatch_doubles.h"
#include "server_net/companion_fixture.h"
#include "server_net/fakes.h"
#include "server_dispatch/input_session.h"
#include "server_net/registry.h"
#include "server_net/ws_session.h"
#include "transport_security/fast_lane.h"
#include "server/run_context.h"

namespace {

using harness::CompanionServer;
using harness::WsClient;

WsClient::Options plain(const std::string& token) { return {.target = "/ws?token=" + token}; }

WsClient::Options secure(const CompanionServer& s, const std::string& token) {
  return {.target = "/ws?token=" + token, .tls_fingerprint = s.fingerprint()};
}

std::string type_of(const std::optional<WsClient::Message>& m) {
  if (!m || !m->text) return "<none>";
  auto j = harness::parse(m->data);
  return j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "<untyped>";
}

// Sends a text and waits until the dispatcher has it, so the session's writer is running.
void sync(CompanionServer& s, WsClient& c, const std::string& token, const std::string& marker) {
  ASSERT_TRUE(c.send_text(marker));
  ASSERT_TRUE(s.calls()->wait_contains("dispatch:" + token.substr(0, 6) + ":" + marker));
}

TEST(WsEndpoint, PlainListenerRefusalsAndTheirLogLines) {
  CompanionServer s;
  auto phone = s.pair_device("Phone", "ios");
  auto computer = s.pair_device("Other Mac", "computer");
  struct Case {
    const char* why;
    WsClient::Options options;
    int status;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"no token", {.target = "/ws"}, 401, "[brisquell] websocket rejected: missing token"},
      {"lower-case scheme is no token", {.target = "/ws", .headers = {{"Authorization", "bearer " + phone}}}, 401,
       "[brisquell] websocket rejected: missing token"},
      {"\"Bearer \" with nothing after it is no token", {.target = "/ws", .headers = {{"Authorization", "Bearer "}}}, 401,
       "[brisquell] websocket rejected: missing token"},
      {"unpaired token", plain("0000"), 401, "[brisquell] websocket rejected: invalid token"},
      {"empty query token", plain(""), 401, "[brisquell] websocket rejected: invalid token"},
      {"query token wins over a valid header", {.target = "/ws?token=nope", .headers = {{"Authorization", "Bearer " + phone}}},
       401, "[brisquell] websocket rejected: invalid token"},
  };
  for (const auto& c : cases) {
    size_t before = s.logs().lines().size();
    WsClient client(s.port(), c.options);
    EXPECT_EQ(client.refusal_status(), c.status) << c.why;
    auto lines = s.logs().lines();
    ASSERT_EQ(lines.size(), before + 1) << c.why;
    EXPECT_EQ(lines.back(), c.log) << c.why;
  }

  size_t before = s.logs().lines().size();
  WsClient linked(s.port(), plain(computer));
  EXPECT_EQ(linked.refusal_status(), 403) << "linked computers use the TLS listener";
  EXPECT_EQ(s.logs().lines().size(), before) << "the refusal of a computer is not logged";

  WsClient ok(s.port(), {.target = "/ws", .headers = {{"Authorization", "Bearer " + phone}}});
  ASSERT_TRUE(ok.connected()) << ok.error();
  EXPECT_TRUE(s.logs().contains("[brisquell] websocket accepted"));
}

TEST(WsEndpoint, TlsListenerTakesComputersAndLogsNoneOfTheEndpointLines) {
  CompanionServer s;
  auto computer = s.pair_device("Other Mac", "computer");
  WsClient refused(s.tls_port(), {.target = "/ws", .tls_fingerprint = s.fingerprint()});
  EXPECT_EQ(refused.refusal_status(), 401);
  WsClient wrong(s.tls_port(), secure(s, "0000"));
  EXPECT_EQ(wrong.refusal_status(), 401);
  WsClient linked(s.tls_port(), secure(s, computer));
  ASSERT_TRUE(linked.connected()) << linked.error();
  EXPECT_EQ(type_of(linked.read()), "state.snapshot");
  for (const auto& line : s.logs().lines()) EXPECT_EQ(line.find("websocket rejected"), std::string::npos) << line;
  EXPECT_FALSE(s.logs().contains("[brisquell] websocket accepted"));
}

TEST(WsSession, FirstFramesOnPlainAndTls) {
  CompanionServer s([](server::RunOptions&, server::FeatureList&) {});
  s.sessions().reoffer_interval = std::chrono::milliseconds(300);
  auto phone = s.pair_device("Phone", "android");

  WsClient secure_client(s.tls_port(), secure(s, phone));
  ASSERT_TRUE(secure_client.connected()) << secure_client.error();
  auto first = secure_client.read();
  ASSERT_EQ(type_of(first), "state.snapshot");
  auto snapshot = harness::parse(first->data);
  EXPECT_EQ(snapshot["state"]["desktopPlatform"], "macos");
  EXPECT_EQ(first->data.rfind(R"(,"type":"state.snapshot"})"), first->data.size() - 25) << "keys in ascending order";
  auto second = secure_client.read();
  ASSERT_EQ(type_of(second), "transport.ready");
  EXPECT_EQ(harness::parse(second->data)["reliable"], "wss-pinned");
  // A fresh offer follows after the re-offer interval (shortened here), for the same connection.
  EXPECT_EQ(type_of(secure_client.read()), "transport.ready");

  WsClient plain_client(s.port(), plain(phone));
  ASSERT_TRUE(plain_client.connected());
  EXPECT_EQ(type_of(plain_client.read()), "state.snapshot");
  sync(s, plain_client, phone, "hello");
  server::broadcast(s.state(), nlohmann::json{{"type", "marker"}});
  EXPECT_EQ(type_of(plain_client.read()), "marker") << "a plain session is never offered the fast lane";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  server::broadcast(s.state(), nlohmann::json{{"type", "marker2"}});
  EXPECT_EQ(type_of(plain_client.read()), "marker2") << "not even after the re-offer interval";
}

TEST(WsSession, LatestClipboardEntryFollowsTheSnapshot) {
  auto clip = std::make_shared<harness::FakeClipboard>();
  clip->latest = R"({"id":"c1","source":"desktop","text":"hi","type":"clipboard.update"})";
  // The clipboard feature sends a new session the latest entry (sharing is turned on after the
  // feature read the stored consent).
  CompanionServer s(
      [clip](server::RunOptions&, server::FeatureList& features) {
        features.push_back(clipboard::feature(
            [clip](const auto&) -> support::Result<clipboard::ClipboardBridgeHandle> { return clip; }));
      },
      [clip](server::CompanionState&, const auto&) { clip->set_enabled(true); });
  auto phone = s.pair_device("Phone", "ios");
  WsClient c(s.port(), plain(phone));
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(type_of(c.read()), "state.snapshot");
  auto m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, *clip->latest) << "sent unchanged";
}

TEST(WsSession, MessagesAreDispatchedOneAtATimeInOrder) {
  CompanionServer s;
  auto phone = s.pair_device("Phone", "ios");
  WsClient c(s.port(), plain(phone));
  ASSERT_TRUE(c.connected());
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(c.send_text(m));
  const std::string p = "dispatch:" + phone.substr(0, 6) + ":";
  ASSERT_TRUE(s.calls()->wait_contains(p + "three"));
  std::vector<std::string> dispatched;
  for (auto& call : s.calls()->snapshot())
    if (call.starts_with(p)) dispatched.push_back(call.substr(p.size()));
  EXPECT_EQ(dispatched, (std::vector<std::string>{"one", "two", "three"}));
}

// While a message is being handled the connection reads ahead only so far; the messages beyond
// wait on the socket and still reach the dispatcher one at a time, in order, once it goes on.
TEST(WsSession, MessagesBeyondTheReadAheadKeepTheirOrder) {
  CompanionServer s;
  auto phone = s.pair_device("Phone", "ios");
  WsClient c(s.port(), plain(phone));
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(type_of(c.read()), "state.snapshot");
  s.sessions().hold_dispatch();
  std::vector<std::string> sent{"m0"};
  ASSERT_TRUE(c.send_text(sent.back()));
  ASSERT_TRUE(s.calls()->wait_contains("enter:m0"));
  for (int i = 1; i <= 60; ++i) {
    sent.push_back("m" + std::to_string(i));
    ASSERT_TRUE(c.send_text(sent.back()));
  }
  s.sessions().release_dispatch();
  const std::string p = "dispatch:" + phone.substr(0, 6) + ":";
  ASSERT_TRUE(s.calls()->wait_contains(p + sent.back()));
  std::vector<std::string> dispatched;
  for (auto& call : s.calls()->snapshot())
    if (call.starts_with(p)) dispatched.push_back(call.substr(p.size()));
  EXPECT_EQ(dispatched, sent);
  // The session still answers and ends normally.
  server::broadcast(s.state(), nlohmann::json{{"type", "after.backlog"}});
  EXPECT_EQ(type_of(c.read()), "after.backlog");
  c.close(1000, "done");
  ASSERT_TRUE(s.calls()->wait_contains("release:" + phone.substr(0, 6) + ":session_end"));
  EXPECT_TRUE(s.logs().contains("[brisquell] websocket close from client: code 1000, reason \"done\""));
}

// The pointer rules of linked computers come from a feature; the recording one takes "ptr:"
// plus a one-letter route.
TEST(WsSession, PointerMessagesAlreadyArrivedAreFoldedBeforeDispatch) {
  CompanionServer s;
  s.recorder().pointer_rules = true;
  auto computer = s.pair_device("Other Mac", "computer");
  WsClient c(s.tls_port(), secure(s, computer));
  ASSERT_TRUE(c.connected());
  s.sessions().hold_dispatch();
  ASSERT_TRUE(c.send_text("ptr:A1"));
  ASSERT_TRUE(s.calls()->wait_contains("enter:ptr:A1"));
  // While the first is being handled, a run of pointer messages and a key arrive.
  for (const char* m : {"ptr:A2", "ptr:A3", "key", "ptr:A4", "ptr:B1"}) ASSERT_TRUE(c.send_text(m));
  ASSERT_TRUE(c.wait_taken_in_by_server());
  s.sessions().release_dispatch();
  const std::string p = "dispatch:" + computer.substr(0, 6) + ":";
  ASSERT_TRUE(s.calls()->wait_contains(p + "ptr:B1"));
  std::vector<std::string> dispatched;
  for (auto& call : s.calls()->snapshot())
    if (call.starts_with(p)) dispatched.push_back(call.substr(p.size()));
  EXPECT_EQ(dispatched, (std::vector<std::string>{"ptr:A1", "ptr:A3", "key", "ptr:A4", "ptr:B1"}));
}

TEST(WsSession, ComputerHelloIsRegisteredOutsideTheStateLockOnlyOnTls) {
  CompanionServer s;
  *s.state().computer_connections->lock() = std::make_shared<harness::FakeComputerConnections>(s.calls());
  auto computer = s.pair_device("Other Mac", "computer");
  auto phone = s.pair_device("Phone", "ios");
  const std::string hello =
      R"({"type":"client.hello","computerId":"mac-2","computerName":"Studio","topology":{"displays":[]}})";

  WsClient linked(s.tls_port(), secure(s, computer));
  ASSERT_TRUE(linked.connected());
  ASSERT_TRUE(linked.send_text(hello));
  ASSERT_TRUE(s.calls()->wait_contains("dispatch:" + computer.substr(0, 6) + ":" + hello));
  auto calls = s.calls()->snapshot();
  auto reg = std::find(calls.begin(), calls.end(), "register_inbound:mac-2:Studio:" + computer.substr(0, 6) + ":lock_held=0:layout=0");
  auto disp = std::find(calls.begin(), calls.end(), "dispatch:" + computer.substr(0, 6) + ":" + hello);
  ASSERT_NE(reg, calls.end());
  EXPECT_LT(reg, disp) << "registered before the hello is dispatched";

  // A refusal is logged and the hello still dispatched.
  s.sessions().refuse_computer = "Too many linked computers";
  const std::string hello2 = R"({"type":"client.hello","computerId":"mac-3","computerName":"Air\n","topology":{}})";
  ASSERT_TRUE(linked.send_text(hello2));
  ASSERT_TRUE(s.calls()->wait_contains("dispatch:" + computer.substr(0, 6) + ":" + hello2));
  EXPECT_TRUE(s.logs().contains("[orbalune] incoming computer link rejected: Too many linked computers"));

  // A phone's hello over TLS and a missing field are dispatched only.
  WsClient tablet(s.tls_port(), secure(s, phone));
  ASSERT_TRUE(tablet.connected());
  ASSERT_TRUE(tablet.send_text(hello));
  ASSERT_TRUE(s.calls()->wait_contains("dispatch:" + phone.substr(0, 6) + ":" + hello));
  const std::string no_topology = R"({"type":"client.hello","computerId":"mac-2","computerName":"Studio"})";
  ASSERT_TRUE(linked.send_text(no_topology));
  ASSERT_TRUE(s.calls()->wait_contains("dispatch:" + computer.substr(0, 6) + ":" + no_topology));
  size_t registrations = 0;
  for (auto& c : s.calls()->snapshot()) registrations += c.starts_with("register_inbound:");
  EXPECT_EQ(registrations, 2u);
}

TEST(WsSession, PushesPassTheDeliveryFilter) {
  CompanionServer s;
  auto phone = s.pair_device("Phone", "ios");
  auto other = s.pair_device("Tablet", "android");
  WsClient c(s.port(), plain(phone));
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(type_of(c.read()), "state.snapshot");
  sync(s, c, phone, "ready");
  server::broadcast(s.state(), nlohmann::json{{"type", "for.other"}, {"targetToken", other}});
  server::broadcast(s.state(), nlohmann::json{{"type", "desktop.only"}, {"desktopOnly", true}});
  server::broadcast(s.state(), nlohmann::json{{"type", "for.me"}, {"targetToken", phone}});
  server::broadcast(s.state(), nlohmann::json{{"type", "for.all"}});
  EXPECT_EQ(type_of(c.read()), "for.me");
  EXPECT_EQ(type_of(c.read()), "for.all");
}

TEST(WsSession, OnlyFreshSpeakerPacketsGoOutAndTextGoesOnWhenTheBinaryChannelCloses) {
  CompanionServer s;
  auto phone = s.pair_device("Phone", "ios");
  WsClient c(s.port(), plain(phone));
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(type_of(c.read()), "state.snapshot");
  sync(s, c, phone, "ready");
  using media_transport::MediaPacket;
  auto screen = MediaPacket::encode(MediaPacket::screen_video(true, 1, media_transport::now_micros(), {0, 0, 0, 1}));
  auto cursor = MediaPacket::encode(MediaPacket::cursor(0, 1, media_transport::now_micros(), {1, 2}));
  // Stamped ahead, so it is still fresh however late a loaded machine lets the writer see it.
  auto speaker = MediaPacket::encode(MediaPacket::speaker(7, media_transport::now_micros() + 3'600'000'000, {9, 9, 9, 9}));
  s.state().broadcast_binary_to(phone, screen);
  s.state().broadcast_binary_to(phone, cursor);
  s.state().broadcast_binary_to(phone, speaker);
  auto m = c.read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->text);
  EXPECT_EQ(std::vector<std::uint8_t>(m->data.begin(), m->data.end()), speaker);

  // The input session ends: the token's binary channel goes away; pushes still arrive.
  s.state().binary_routes->lock()->erase(phone);
  server::broadcast(s.state(), nlohmann::json{{"type", "after.binary"}});
  EXPECT_EQ(type_of(c.read()), "after.binary");
}

TEST(WsSession, MediaPacketsFromTheDevice) {
  CompanionServer s;
  auto phone = s.pair_device("Phone", "ios");
  WsClient c(s.port(), plain(phone));
  ASSERT_TRUE(c.connected());
  using media_transport::MediaPacket;
  auto mic = MediaPacket::encode(MediaPacket::make(media_transport::kKindMicrophone, 0, 0, 3, 0, {1, 2, 3}));
  auto touch = MediaPacket::encode(MediaPacket::make(media_transport::kKindTouch, 0, 0, 1, 0, {'{', '}'}));
  ASSERT_TRUE(c.send_binary(std::string(touch.begin(), touch.end())));
  ASSERT_TRUE(c.send_binary("not a media packet"));
  ASSERT_TRUE(c.send_binary(std::string(mic.begin(), mic.end())));
  sync(s, c, phone, "after-media");
  std::vector<std::string> media;
  for (auto& call : s.calls()->snapshot())
    if (call.starts_with("media:")) media.push_back(call);
  EXPECT_EQ(media, std::vector<std::string>{"media:" + phone.substr(0, 6) + ":" +
                                            std::to_string(media_transport::kKindMicrophone) + ":3"})
      << "the microphone packet goes to the features; touches are a cable feature, a broken packet is dropped";
}

// The device's gamepad, trackpad mode, fast lane and the recorded second-screen/camera state
// are let go of once each when its session ends: the input features run over doubles.
constexpr bool hold_everything = true;

TEST(WsSession, RevocationThenTheDeviceClosesForANormalEnd) {
  CompanionServer s({}, {}, hold_everything);
  *s.state().computer_connections->lock() = std::make_shared<harness::FakeComputerConnections>(s.calls());
  auto phone = s.pair_device("Phone", "ios");
  WsClient c(s.tls_port(), secure(s, phone));
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(type_of(c.read()), "state.snapshot");
  EXPECT_EQ(type_of(c.read()), "transport.ready");
  sync(s, c, phone, "ready");
  ASSERT_TRUE(s.wait_connected(phone, true));
  EXPECT_EQ(s.device(phone)->connection_type, "network");
  fixtures::trackpad_service(s.state())->set_mode(s.state(), phone, true);

  (void)s.state().revoked_tokens.send(std::string(64, 'f'));  // somebody else
  (void)s.state().revoked_tokens.send(phone);
  auto m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"device.revoked"})");
  EXPECT_FALSE(c.read()) << "then a close frame";
  EXPECT_TRUE(c.close_received());
  EXPECT_FALSE(c.close_code()) << "without code or reason";

  const std::string t = phone.substr(0, 6);
  ASSERT_TRUE(s.calls()->wait_contains("release:" + t + ":session_end"));
  ASSERT_TRUE(s.logs().wait_contains("[brisquell] websocket disconnected"));
  std::vector<std::string> end;
  for (auto& call : s.calls()->snapshot())
    if (!call.starts_with("dispatch:") && !call.starts_with("enter:")) end.push_back(call);
  EXPECT_EQ(end, (std::vector<std::string>{"gamepad_deactivate:" + t, "trackpad_release:" + t,
                                           "release:" + t + ":session_end", "unregister_inbound:" + t}))
      << "each feature lets go exactly once";
  EXPECT_EQ(s.state().fast_lanes->session_count(), 0u) << "the connection's fast lane ended with it";
  EXPECT_TRUE(s.wait_connected(phone, false)) << "the connection guard went with the session";
}

// A runtime dropped while a session is open still lets the device go, once.
TEST(WsSession, ADroppedRuntimeStillReleasesTheDeviceOnce) {
  std::shared_ptr<harness::CallLog> calls;
  std::string phone;
  std::optional<WsClient> c;  // outlives the server: the session is open when the runtime goes
  {
    CompanionServer s({}, {}, hold_everything);
    calls = s.calls();
    phone = s.pair_device("Phone", "ios");
    c.emplace(s.port(), plain(phone));
    ASSERT_TRUE(c->connected());
    sync(s, *c, phone, "ready");
    ASSERT_TRUE(s.wait_connected(phone, true));
    EXPECT_FALSE(calls->contains("release:" + phone.substr(0, 6) + ":session_end"));
  }
  const std::string t = phone.substr(0, 6);
  auto all = calls->snapshot();
  for (const std::string& line : {"gamepad_deactivate:" + t, "release:" + t + ":session_end"})
    EXPECT_EQ(std::count(all.begin(), all.end(), line), 1) << line;
}

TEST(WsSession, CloseFromClientIsLogged) {
  CompanionServer s;
  auto phone = s.pair_device("Phone", "ios");
  WsClient c(s.port(), plain(phone));
  ASSERT_TRUE(c.connected());
  sync(s, c, phone, "x");
  c.close(1000, "bye\nforged line");
  ASSERT_TRUE(s.calls()->wait_contains("release:" + phone.substr(0, 6) + ":session_end"));
  EXPECT_TRUE(s.logs().contains("[brisquell] websocket close from client: code 1000, reason \"bye\\nforged line\""));
}

// A phone app that is suspended sends its close frame and leaves the TCP connection open. The
// session ends on the close frame itself: the other devices see the phone disconnected while its
// socket is still open, the close is answered with a close frame and the end of our side, and
// the server lets go of the socket by itself.
TEST(WsSession, ACloseFrameEndsTheSessionWhileThePeerKeepsItsSocketOpen) {
  if (!harness::have_program("/usr/bin/python3") || harness::run_command("/usr/bin/python3 -c 'import websockets' 2>&1").status != 0)
    GTEST_SKIP() << "Debian's python3-websockets is not installed";
  CompanionServer s;
  const std::string phone = s.pair_device("Phone", "ios");
  const std::string tablet = s.pair_device("Tablet", "ios");
  const std::string phone_id = s.device(phone)->id;
  WsClient other(s.port(), plain(tablet));
  ASSERT_TRUE(other.connected());
  EXPECT_EQ(type_of(other.read()), "state.snapshot");

  fixtures::TempDir dir;
  // The phone: a raw socket with the handshake written out; frames through the websockets
  // package. After its close frame it neither sends, closes nor half-closes; it ends once the
  // server dropped the connection, or after 20 s.
  std::ofstream(dir.path() / "phone.py") << R"(import base64, json, os, socket, struct, sys, time
from websockets.frames import Close, Frame, Opcode
port, token = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(("GET /ws?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
           % (token, base64.b64encode(os.urandom(16)).decode())).encode())
buf = b""
def more():
    global buf
    chunk = s.recv(65536)
    if not chunk:
        raise EOFError
    buf += chunk
def frame():
    global buf
    while len(buf) < 2:
        more()
    n, at = buf[1] & 0x7F, 2
    if n >= 126:
        at = 4 if n == 126 else 10
        while len(buf) < at:
            more()
        n = struct.unpack(">H" if n == 126 else ">Q", buf[2:at])[0]
    while len(buf) < at + n:
        more()
    op, payload, buf = buf[0] & 0x0F, buf[at:at + n], buf[at + n:]
    return op, payload
while b"\r\n\r\n" not in buf:
    more()
head, buf = buf.split(b"\r\n\r\n", 1)
print(head.split(b"\r\n")[0].decode())
print("first", json.loads(frame()[1])["type"])
s.sendall(Frame(Opcode.CLOSE, Close(1001, "suspended").serialize()).serialize(mask=True))
sent = time.monotonic()
while frame()[0] != 8:
    pass
print("close answered")
try:
    more()
except EOFError:
    print("end of the server's side")
# Still open on this side, and silent. The server has let go of its socket once the kernel
# keeps its end of the connection without an owner (inode 0 in /proc/net/tcp).
mine = s.getsockname()[1]
def server_end_owned():
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if int(cols[1].split(":")[1], 16) == port and int(cols[2].split(":")[1], 16) == mine:
                return cols[9] != "0"
    return False
dropped = None
while dropped is None and time.monotonic() < sent + 20:
    if not server_end_owned():
        dropped = time.monotonic()
        print("dropped by the server")
    time.sleep(0.02)
print("close sent at %.6f, dropped after %s s" % (sent, "%.3f" % (dropped - sent) if dropped else "-"))
)";
  std::string out;
  std::thread runner([&] {
    out = harness::run_command("/usr/bin/python3 " + (dir.path() / "phone.py").string() + " " +
                               std::to_string(s.port()) + " " + phone + " 2>&1")
              .out;
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{runner};

  // The other device sees the phone connect, then disconnect while the phone's socket is open.
  auto phone_connected = [&](const nlohmann::json& m) -> std::optional<bool> {
    if (m.value("type", "") != "state.patch" || !m["state"].contains("devices")) return std::nullopt;
    for (const auto& d : m["state"]["devices"])
      if (d.value("id", "") == phone_id) return d.value("isConnected", false);
    return std::nullopt;
  };
  bool seen_connected = false;
  std::optional<std::chrono::steady_clock::time_point> seen_disconnected;
  while (!seen_disconnected) {
    auto m = other.read(std::chrono::seconds(15));
    ASSERT_TRUE(m) << "no patch shows the phone disconnected while its socket is open";
    auto connected = phone_connected(harness::parse(m->data));
    if (connected && *connected) seen_connected = true;
    if (connected && !*connected && seen_connected) seen_disconnected = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(s.logs().contains("[brisquell] websocket close from client: code 1001, reason \"suspended\""));
  EXPECT_TRUE(s.logs().wait_contains("[brisquell] websocket disconnected"));
  EXPECT_TRUE(s.calls()->wait_contains("release:" + phone.substr(0, 6) + ":session_end"));

  // The phone was told the close was taken and, later, that the server let go of its socket.
  runner.join();
  EXPECT_NE(out.find("HTTP/1.1 101 Switching Protocols\nfirst state.snapshot\nclose answered\nend of the server's side\n"
                     "dropped by the server\n"),
            std::string::npos)
      << out;
  // How soon, for the record: the moment of the close frame on the phone's clock
  // (CLOCK_MONOTONIC, as steady_clock) against the patch the other device read.
  auto at = out.find("close sent at ");
  ASSERT_NE(at, std::string::npos) << out;
  const double sent = std::stod(out.substr(at + 14));
  const double seen = std::chrono::duration<double>(seen_disconnected->time_since_epoch()).count();
  std::printf("isConnected false for the other device %.1f ms after the close frame; %s", (seen - sent) * 1000,
              out.substr(out.find("dropped after")).c_str());
}

TEST(WsSession, AWriterThatFallsBehindEndsTheWholeSession) {
  CompanionServer s;
  auto phone = s.pair_device("Phone", "ios");
  WsClient c(s.port(), plain(phone));
  ASSERT_TRUE(c.connected());
  sync(s, c, phone, "ready");
  ASSERT_TRUE(s.wait_connected(phone, true));
  // The client stops reading; the socket fills up and more than 128 pushes queue behind the
  // writer's blocked send. When the client reads again, the writer finds it fell behind.
  nlohmann::json big{{"type", "bulk"}, {"pad", std::string(128 * 1024, 'x')}};
  for (int i = 0; i < 200; ++i) server::broadcast(s.state(), big);
  int received = 0;
  while (c.read(std::chrono::seconds(5))) ++received;
  EXPECT_LT(received, 200);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    for (auto& line : s.logs().lines()) ended |= line.starts_with("[brisquell] websocket session ended: fell");
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(s.wait_connected(phone, false)) << "not a mute session that still counts as connected";
  EXPECT_TRUE(s.calls()->wait_contains("release:" + phone.substr(0, 6) + ":session_end"));
}

TEST(WsSession, PythonWebsocketsClientGetsTheSnapshot) {
  if (!harness::have_program("/usr/bin/python3") || harness::run_command("/usr/bin/python3 -c 'import websockets' 2>&1").status != 0)
    GTEST_SKIP() << "Debian's python3-websockets is not installed";
  CompanionServer s;
  auto phone = s.pair_device("Phone", "ios");
  fixtures::TempDir dir;
  std::ofstream(dir.path() / "c.py") << "import asyncio, json, websockets\n"
                                        "async def main():\n"
                                        "    async with websockets.connect('ws://127.0.0.1:"
                                     << s.port() << "/ws', extra_headers={'Authorization': 'Bearer " << phone
                                     << "'}) as ws:\n"
                                        "        m = json.loads(await ws.recv())\n"
                                        "        print(m['type'], len(m['state']['devices']))\n"
                                        "asyncio.run(main())\n";
  auto out = harness::run_command("/usr/bin/python3 " + (dir.path() / "c.py").string() + " 2>&1");
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_EQ(out.out, "state.snapshot 2\n") << "the phone and the desktop's own entry";
}

// A device revoked between the upgrade and the session's subscriptions is told so at once.
TEST(WsSessionStart, RevokedBeforeTheSnapshotIsToldSo) {
  fixtures::TempConfigDir config;
  harness::Runtime rt;
  auto state = server::make_bare_state(std::string(64, 'd'));
  const server::RunContext ctx = fixtures::run_context(state);
  auto services = std::make_shared<server::SessionServices>();
  server::Router router;
  server::Route r;
  r.method = "GET";
  r.pattern = "/ws";
  r.websocket = true;
  r.handler = server::sync_handler([ctx, services](server::HttpRequest&) {
    return server::accept_websocket([ctx, services](server::WsSocket socket) {
      return server::handle_socket(std::move(socket), ctx, std::string(64, 'a'), false, services);
    });
  });
  router.add(std::move(r));
  harness::TestServer server(rt, std::move(router));
  WsClient c(server.port(), {.target = "/ws"});
  ASSERT_TRUE(c.connected());
  auto m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"device.revoked"})");
  EXPECT_FALSE(c.read());
  EXPECT_TRUE(c.close_received());
}

}  // namespace
