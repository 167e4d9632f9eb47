// The HTTP server on real sockets on 127.0.0.1: plain and TLS listeners, body limits on the
// wire, keep-alive, the peer address handlers see, TCP keepalive on accepted sockets, and
// WebSocket upgrades with a Beast client and Python's websockets as a foreign client.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <mutex>

#include "fixtures/common.h"
#include "server_net/harness.h"
#include "server_net/http_policy.h"
#include "server_net/ws_socket.h"
#include "transport_security/identity.h"

namespace {

namespace asio = boost::asio;
using harness::Reply;
using harness::Request;
using server::HttpRequest;
using server::HttpResponse;

const std::pair<std::string, std::string> kLocalHost{"Host", "127.0.0.1"};

// What the echo WebSocket session saw.
struct SessionLog {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard l(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mutex);
    return events;
  }
  // Waits (bounded) until `pred` holds for the events.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred(snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

asio::awaitable<void> echo_session(server::WsSocket ws, std::shared_ptr<SessionLog> log) {
  log->add(std::string("open tls=") + (ws.tls() ? "1" : "0"));
  for (;;) {
    auto f = co_await ws.read();
    switch (f.kind) {
      case server::WsFrame::Kind::text:
        if (f.data == "burst") {
          // Let the client's burst arrive, then take what is there without waiting.
          int taken = 0;
          for (int i = 0; i < 500 && taken < 4; ++i) {
            while (auto more = ws.try_read_ready()) {
              log->add("ready:" + more->data);
              ++taken;
            }
            if (taken < 4) {
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
              co_await t.async_wait(asio::use_awaitable);
            }
          }
          co_await ws.send_text("burst-done");
          break;
        }
        log->add("text:" + f.data.substr(0, 64));
        co_await ws.send_text("echo:" + f.data);
        break;
      case server::WsFrame::Kind::binary:
        log->add("binary:" + std::to_string(f.data.size()));
        co_await ws.send_binary(std::make_shared<const std::vector<std::uint8_t>>(f.data.begin(), f.data.end()));
        break;
      case server::WsFrame::Kind::close:
        log->add("close:" + f.describe_close());
        co_return;
      case server::WsFrame::Kind::error:
        log->add("error");
        co_return;
      case server::WsFrame::Kind::end:
        log->add("end");
        co_return;
    }
  }
}

server::Router make_router(std::shared_ptr<SessionLog> log) {
  server::Router r;
  r.add({"GET", "/peer", server::sync_handler([](HttpRequest& req) {
           nlohmann::json j;
           j["ip"] = req.peer ? req.peer->ip : "";
           j["loopback"] = server::is_loopback_peer(req.peer);
           j["tls"] = req.tls;
           return HttpResponse::json(200, j);
         })});
  r.add({.method = "POST",
         .pattern = "/small",
         .handler = server::sync_handler([](HttpRequest& req) {
           return HttpResponse::text(200, std::to_string(req.body.size()));
         }),
         .body_limit = server::kTrackpadInputBodyLimit,
         .json_body = true});
  r.add({.method = "POST",
         .pattern = "/general",
         .handler = server::sync_handler([](HttpRequest& req) {
           return HttpResponse::text(200, std::to_string(req.body.size()));
         }),
         .body_limit = server::kGeneralBodyLimit,
         .json_body = true});
  r.restrict_browser_access();
  r.add({.method = "GET",
         .pattern = "/ws",
         .handler = server::sync_handler([log](HttpRequest& req) {
           auto token = server::query_then_bearer_token(req);
           if (!token) return HttpResponse::bare(401);
           if (*token != "good") return HttpResponse::bare(403);
           return server::accept_websocket([log](server::WsSocket ws) { return echo_session(std::move(ws), log); });
         }),
         .reads_token_query = true,
         .websocket = true});
  return r;
}

std::string json_of_size(size_t n) {
  std::string body = "[";
  while (body.size() + 1 < n) body += ' ';
  return body + "]";
}

class HttpServerTest : public ::testing::Test {
 protected:
  harness::Runtime rt_;
  std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
  harness::TestServer server_{rt_, make_router(log_)};
};

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsAndHandlersSeeThePeer) {
  auto replies = harness::send_all(server_.port(), {{.target = "/peer", .headers = {kLocalHost}},
                                                    {.target = "/peer", .headers = {kLocalHost}},
                                                    {.target = "/missing", .headers = {kLocalHost}}});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].status, 200) << replies[0].error;
  EXPECT_EQ(replies[1].status, 200) << replies[1].error;
  EXPECT_EQ(replies[2].status, 404);
  auto j = nlohmann::json::parse(replies[0].body);
  EXPECT_EQ(j["ip"], "127.0.0.1");
  EXPECT_EQ(j["loopback"], true);
  EXPECT_EQ(j["tls"], false);
  EXPECT_EQ(replies[0].headers["content-type"], "application/json");
}

TEST_F(HttpServerTest, BodyLimitsOnTheWire) {
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  struct Case {
    const char* why;
    std::string target;
    size_t size;
    bool chunked;
    int status;
  };
  const std::vector<Case> cases = {
      {"small route at its limit", "/small", 16384, false, 200},
      {"small route one over, declared length", "/small", 16385, false, 413},
      {"small route one over, chunked", "/small", 16385, true, 413},
      {"general route well over the small limit", "/general", 100000, true, 200},
      {"general route one over", "/general", 2097153, false, 413},
  };
  for (const auto& c : cases) {
    auto r = harness::send(server_.port(),
                           {.method = "POST", .target = c.target, .headers = {kLocalHost, json}, .body = json_of_size(c.size),
                            .chunked = c.chunked});
    EXPECT_EQ(r.status, c.status) << c.why << " " << r.error;
    if (c.status == 200) {
      EXPECT_EQ(r.body, std::to_string(c.size)) << c.why;
    }
  }
}

TEST_F(HttpServerTest, RefusedRequestWithABodyClosesTheConnection) {
  // The 415 comes before the body is read, so the connection cannot carry another request.
  auto replies = harness::send_all(
      server_.port(), {{.method = "POST", .target = "/small", .headers = {kLocalHost, {"Content-Type", "text/plain"}}, .body = "x"},
                       {.target = "/peer", .headers = {kLocalHost}}});
  ASSERT_GE(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 415);
  EXPECT_EQ(replies[0].headers["connection"], "close");
}

TEST_F(HttpServerTest, RequestsNoBrowserWouldSend) {
  EXPECT_EQ(harness::send_raw(server_.port(), "GET /peer HTTP/1.0\r\n\r\n").status, 403) << "no Host";
  EXPECT_EQ(harness::send_raw(server_.port(), "GET http://127.0.0.1/peer HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
  EXPECT_EQ(harness::send_raw(server_.port(), "GET http://127.0.0.1/peer HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 403);
  EXPECT_EQ(harness::send_raw(server_.port(), "GET /peer HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n").status,
            431);
}

TEST_F(HttpServerTest, CurlAsAForeignClient) {
  if (!harness::have_program("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  fixtures::TempDir dir;
  auto write = [&](const std::string& name, size_t n) {
    auto p = dir.path() / name;
    std::ofstream(p) << json_of_size(n);
    return p.string();
  };
  std::string base = "/usr/bin/curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' ";
  std::string url = "http://127.0.0.1:" + std::to_string(server_.port());
  EXPECT_EQ(harness::run_command(base + "--data-binary @" + write("big", 16385) + " " + url + "/small").out, "413");
  // 1.5 MB with "Expect: 100-continue": the server must say continue before curl sends it.
  EXPECT_EQ(harness::run_command(base + "-H 'Expect: 100-continue' --data-binary @" + write("large", 1500000) + " " + url +
                                 "/general")
                .out,
            "200");
  EXPECT_EQ(harness::run_command("/usr/bin/curl -s -o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example' " + url + "/peer").out,
            "403");
}

TEST_F(HttpServerTest, AcceptedSocketsHaveTcpKeepalive) {
  if (!harness::have_program("/usr/bin/ss") && !harness::have_program("/bin/ss")) GTEST_SKIP() << "ss is not installed";
  // Hold a connection open inside a WebSocket session and look at the server's side of it.
  harness::WsClient client(server_.port(), {.target = "/ws?token=good"});
  ASSERT_TRUE(client.connected()) << client.error();
  auto out = harness::run_command("ss -tnoH state established '( sport = :" + std::to_string(server_.port()) + " )'").out;
  EXPECT_NE(out.find("keepalive"), std::string::npos) << out;
}

TEST(HttpListener, BindingATakenPortFailsWithTheSystemSentence) {
  harness::Runtime rt;
  auto first = rt.run(server::TcpListener::bind("127.0.0.1:0"));
  ASSERT_TRUE(first) << first.error();
  auto port = first->local_address()->port;
  auto second = rt.run(server::TcpListener::bind("127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
  auto bad = rt.run(server::TcpListener::bind("localhost:4177"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid socket address syntax");
  first->close();
}

TEST(HttpListener, ClosingEndsTheServeLoopWithoutError) {
  harness::Runtime rt;
  auto l = rt.run(server::TcpListener::bind("127.0.0.1:0"));
  ASSERT_TRUE(l);
  auto done = std::make_shared<std::promise<support::Status>>();
  auto fut = done->get_future();
  rt.spawn([](server::TcpListener l, std::shared_ptr<std::promise<support::Status>> done) -> asio::awaitable<void> {
    done->set_value(co_await server::serve_http(l, std::make_shared<const server::Router>()));
  }(*l, done));
  l->close();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

// --- WebSocket over the plain listener -------------------------------------------------------

TEST_F(HttpServerTest, WebSocketUpgradeEchoAndCloseFromClient) {
  harness::WsClient client(server_.port(), {.target = "/ws?token=good"});
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send_text("hello"));
  auto m = client.read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->text);
  EXPECT_EQ(m->data, "echo:hello");
  ASSERT_TRUE(client.send_binary(std::string("\x00\x01\x02", 3)));
  auto b = client.read();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->text);
  EXPECT_EQ(b->data, std::string("\x00\x01\x02", 3));
  client.close(1000, "bye");
  ASSERT_TRUE(log_->wait_for([](auto& e) { return !e.empty() && e.back().starts_with("close:"); }));
  auto events = log_->snapshot();
  EXPECT_EQ(events.front(), "open tls=0");
  EXPECT_EQ(events.back(), "close:code 1000, reason \"bye\"");
}

TEST_F(HttpServerTest, WebSocketTokensAndRefusals) {
  harness::WsClient none(server_.port(), {.target = "/ws"});
  EXPECT_EQ(none.refusal_status(), 401);
  harness::WsClient bare_scheme(server_.port(), {.target = "/ws", .headers = {{"Authorization", "Bearer "}}});
  EXPECT_EQ(bare_scheme.refusal_status(), 401) << "\"Bearer \" with nothing after it is no token";
  harness::WsClient header(server_.port(), {.target = "/ws", .headers = {{"Authorization", "Bearer good"}}});
  EXPECT_TRUE(header.connected()) << header.error();
  harness::WsClient query_wins(server_.port(), {.target = "/ws?token=wrong", .headers = {{"Authorization", "Bearer good"}}});
  EXPECT_EQ(query_wins.refusal_status(), 403);
  harness::WsClient public_host(server_.port(), {.target = "/ws?token=good", .host = "203.0.113.7"});
  EXPECT_TRUE(public_host.connected()) << "the WebSocket route is outside the browser policy";
  // A plain GET of the route is no upgrade.
  EXPECT_EQ(harness::send(server_.port(), {.target = "/ws?token=good", .headers = {kLocalHost}}).status, 400);
}

TEST_F(HttpServerTest, WebSocketMessageOverFourMebibytesEndsTheSessionWithAnError) {
  harness::WsClient client(server_.port(), {.target = "/ws?token=good"});
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_text(std::string(server::kWsMaxMessageBytes, 'a')));
  auto echoed = client.read();
  ASSERT_TRUE(echoed) << "exactly 4 MiB is accepted";
  EXPECT_EQ(echoed->data.size(), server::kWsMaxMessageBytes + 5);
  client.send_text(std::string(server::kWsMaxMessageBytes + 1, 'a'));
  EXPECT_FALSE(client.read());
  ASSERT_TRUE(log_->wait_for([](auto& e) { return !e.empty() && e.back() == "error"; }));
}

TEST_F(HttpServerTest, FramesAlreadyArrivedAreTakenWithoutWaitingAndInOrder) {
  harness::WsClient client(server_.port(), {.target = "/ws?token=good"});
  ASSERT_TRUE(client.connected());
  for (const char* t : {"burst", "a", "b", "c", "d"}) ASSERT_TRUE(client.send_text(t));
  auto m = client.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "burst-done");
  auto events = log_->snapshot();
  std::vector<std::string> ready(events.begin() + 1, events.end());
  EXPECT_EQ(ready, (std::vector<std::string>{"ready:a", "ready:b", "ready:c", "ready:d"}));
}

TEST_F(HttpServerTest, StreamEndWithoutCloseFrameIsNoError) {
  {
    harness::WsClient client(server_.port(), {.target = "/ws?token=good"});
    ASSERT_TRUE(client.connected());
  }  // the client's socket goes without a close frame
  ASSERT_TRUE(log_->wait_for([](auto& e) { return e.size() >= 2; }));
  auto last = log_->snapshot().back();
  EXPECT_TRUE(last == "end" || last == "error") << last;
}

TEST_F(HttpServerTest, PythonWebsocketsAsAForeignClient) {
  if (!harness::have_program("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  auto probe = harness::run_command("/usr/bin/python3 -c 'import websockets' 2>&1");
  if (probe.status != 0) GTEST_SKIP() << "python3-websockets is not installed";
  std::string script = R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:PORT/ws?token=good") as ws:
        await ws.send("hello")
        print(await ws.recv())
        await ws.close(code=4000, reason="done")
    try:
        async with websockets.connect("ws://127.0.0.1:PORT/ws?token=bad"):
            print("unexpected")
    except Exception as e:
        print(getattr(e, "status_code", None) or getattr(getattr(e, "response", None), "status_code", None) or e)
asyncio.run(main())
)PY";
  auto at = script.find("PORT");
  while (at != std::string::npos) {
    script.replace(at, 4, std::to_string(server_.port()));
    at = script.find("PORT");
  }
  fixtures::TempDir dir;
  std::ofstream(dir.path() / "client.py") << script;
  auto out = harness::run_command("/usr/bin/python3 " + (dir.path() / "client.py").string() + " 2>&1");
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_NE(out.out.find("echo:hello"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("403"), std::string::npos) << out.out;
  ASSERT_TRUE(log_->wait_for([](auto& e) { return !e.empty() && e.back().starts_with("close:"); }));
  EXPECT_EQ(log_->snapshot().back(), "close:code 4000, reason \"done\"");
}

// --- TLS listener ----------------------------------------------------------------------------

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = transport_security::TransportIdentity::load_or_create(dir_.path());
    ASSERT_TRUE(id) << id.error();
    identity_ = *id;
    auto ctx = identity_.tls_context();
    ASSERT_TRUE(ctx) << ctx.error();
    context_ = *ctx;
    server_ = std::make_unique<harness::TestServer>(rt_, make_router(log_), context_);
  }
  fixtures::TempDir dir_;
  transport_security::TransportIdentity identity_;
  harness::Runtime rt_;
  std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
  std::shared_ptr<asio::ssl::context> context_;
  std::unique_ptr<harness::TestServer> server_;
};

TEST_F(TlsServerTest, PinnedClientIsServedAndThePolicyHoldsTheSame) {
  auto r = harness::send_tls(server_->port(), *identity_.fingerprint, {.target = "/peer", .headers = {kLocalHost}});
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(nlohmann::json::parse(r.body)["tls"], true);
  auto https_origin = harness::send_tls(server_->port(), *identity_.fingerprint,
                                        {.target = "/peer", .headers = {kLocalHost, {"Origin", "https://127.0.0.1"}}});
  EXPECT_EQ(https_origin.status, 403);
  auto http_origin = harness::send_tls(server_->port(), *identity_.fingerprint,
                                       {.target = "/peer", .headers = {kLocalHost, {"Origin", "http://127.0.0.1"}}});
  EXPECT_EQ(http_origin.status, 200);
  auto wrong_pin = harness::send_tls(server_->port(), std::string(64, '0'), {.target = "/peer", .headers = {kLocalHost}});
  EXPECT_EQ(wrong_pin.status, 0);
}

TEST_F(TlsServerTest, WebSocketOverTls) {
  harness::WsClient client(server_->port(), {.target = "/ws?token=good", .tls_fingerprint = *identity_.fingerprint});
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send_text("over tls"));
  auto m = client.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "echo:over tls");
  EXPECT_EQ(log_->snapshot().front(), "open tls=1");
}

TEST_F(TlsServerTest, SilentClientIsDroppedAfterTheHandshakeTimeout) {
  harness::TestServer impatient(rt_, make_router(log_), context_, std::chrono::milliseconds(1000));
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), impatient.port()});
  // Say nothing; the server gives up the handshake (1 s here) and closes.
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, 0);
  EXPECT_EQ(n, 0) << "the server closed the connection";
  // The listener still serves others.
  auto r = harness::send_tls(impatient.port(), *identity_.fingerprint, {.target = "/peer", .headers = {kLocalHost}});
  EXPECT_EQ(r.status, 200) << r.error;
}

}  // namespace
