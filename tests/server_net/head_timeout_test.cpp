// The request-head timeout on real sockets on 127.0.0.1: a peer that does not finish a request
// head in time loses its connection (first request, kept-alive follow-ups, plain and TLS),
// while requests that arrive in time are served and upgraded WebSocket sessions are left to
// their own timeouts.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <tuple>

#include "fixtures/common.h"
#include "server_net/harness.h"
#include "server_net/ws_socket.h"
#include "transport_security/identity.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using server::HttpRequest;
using server::HttpResponse;

// Short enough to keep the test quick; long enough that a client writing its whole request
// right after connecting is in time on a loaded machine.
constexpr std::chrono::milliseconds kHeadTimeout{300};
// The upper bound on waiting for the server to act.
constexpr std::chrono::seconds kPatience{10};

const std::string kFullRequest = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kPartialHead = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n";

asio::awaitable<void> echo(server::WsSocket ws) {
  for (;;) {
    auto f = co_await ws.read();
    if (f.kind != server::WsFrame::Kind::text) co_return;
    co_await ws.send_text("echo:" + f.data);
  }
}

server::Router make_router() {
  server::Router r;
  r.add({"GET", "/hello", server::sync_handler([](HttpRequest&) { return HttpResponse::text(200, "hello"); })});
  r.add({.method = "GET",
         .pattern = "/ws",
         .handler = server::sync_handler([](HttpRequest&) { return server::accept_websocket(echo); }),
         .websocket = true});
  return r;
}

// What a client saw: the bytes that came back and whether the server closed the connection
// (end of stream or reset) within kPatience.
struct Seen {
  std::string bytes;
  bool closed = false;
  std::string error;
};

// Connects (with a TLS handshake when `tls` is given), writes `first`; once `reply_marker`
// has come back (when given) writes `second`; then reads until the connection ends or
// kPatience runs out.
Seen converse(std::uint16_t port, asio::ssl::context* tls, const std::string& first,
              const std::string& reply_marker = "", const std::string& second = "") {
  asio::io_context io;
  Seen seen;
  auto client = [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    co_await socket.async_connect(to, asio::use_awaitable);
    std::optional<asio::ssl::stream<tcp::socket&>> secure;
    if (tls) {
      secure.emplace(socket, *tls);
      co_await secure->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    }
    auto write = [&](const std::string& s) -> asio::awaitable<void> {
      if (secure)
        co_await asio::async_write(*secure, asio::buffer(s), asio::use_awaitable);
      else
        co_await asio::async_write(socket, asio::buffer(s), asio::use_awaitable);
    };
    co_await write(first);
    bool second_sent = reply_marker.empty();
    if (second_sent && !second.empty()) co_await write(second);
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = 0;
      // GCC 12 mishandles temporaries of a co_await inside a conditional expression; one per statement.
      if (secure)
        std::tie(ec, n) = co_await secure->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      else
        std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      seen.bytes.append(buf, n);
      if (ec) {
        seen.closed = ec == asio::error::eof || ec == asio::error::connection_reset ||
                      ec == asio::ssl::error::stream_truncated;
        if (!seen.closed) seen.error = ec.message();
        co_return;
      }
      if (!second_sent && seen.bytes.find(reply_marker) != std::string::npos) {
        second_sent = true;
        co_await write(second);
      }
    }
  };
  asio::co_spawn(io, client(), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen.error = ex.what();
    }
  });
  io.run_for(kPatience);
  if (!seen.closed && seen.error.empty()) seen.error = "still open after " + std::to_string(kPatience.count()) + " s";
  return seen;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A router on 127.0.0.1 with the short head timeout, plain or TLS.
class Served {
 public:
  Served(harness::Runtime& rt, std::shared_ptr<asio::ssl::context> tls) {
    auto l = rt.run(server::TcpListener::bind("127.0.0.1:0"));
    if (!l) throw std::runtime_error(l.error());
    listener_ = *l;
    port_ = listener_.local_address()->port;
    server::HttpServerOptions options;
    options.request_head_timeout = kHeadTimeout;
    rt.spawn([](server::TcpListener l, std::shared_ptr<asio::ssl::context> tls,
                server::HttpServerOptions options) -> asio::awaitable<void> {
      auto router = std::make_shared<const server::Router>(make_router());
      support::Status st;
      if (tls)
        st = co_await server::serve_https(l, router, tls, options);
      else
        st = co_await server::serve_http(l, router, options);
      EXPECT_TRUE(st) << st.error();
    }(listener_, std::move(tls), options));
  }
  ~Served() { listener_.close(); }
  std::uint16_t port() const { return port_; }

 private:
  server::TcpListener listener_;
  std::uint16_t port_ = 0;
};

class HeadTimeoutTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto id = transport_security::TransportIdentity::load_or_create(dir_.path());
      ASSERT_TRUE(id) << id.error();
      fingerprint_ = *id->fingerprint;
      auto ctx = id->tls_context();
      ASSERT_TRUE(ctx) << ctx.error();
      client_tls_.set_verify_mode(asio::ssl::verify_none);
      client_ = &client_tls_;
      server_.emplace(rt_, *ctx);
    } else {
      server_.emplace(rt_, nullptr);
    }
  }
  Seen converse(const std::string& first, const std::string& marker = "", const std::string& second = "") {
    return ::converse(server_->port(), client_, first, marker, second);
  }

  fixtures::TempDir dir_;
  std::string fingerprint_;
  harness::Runtime rt_;
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
  asio::ssl::context* client_ = nullptr;
  std::optional<Served> server_;
};

TEST_P(HeadTimeoutTest, IncompleteHeadsLoseTheirConnectionAndCompleteOnesAreServed) {
  struct Case {
    const char* why;
    std::string first, marker, second;
    size_t answers;
  };
  const Case cases[] = {
      {"nothing sent", "", "", "", 0},
      {"head cut short", kPartialHead, "", "", 0},
      {"kept-alive follow-up cut short", kFullRequest, "hello", kPartialHead, 1},
      {"kept-alive follow-up never sent", kFullRequest, "", "", 1},
      {"two requests in time", kFullRequest, "hello", kFullRequest, 2},
  };
  for (const auto& c : cases) {
    auto seen = converse(c.first, c.marker, c.second);
    EXPECT_TRUE(seen.closed) << c.why << ": " << seen.error;
    EXPECT_EQ(count_of(seen.bytes, "HTTP/1.1 200 OK\r\n"), c.answers) << c.why << ": " << seen.bytes;
    EXPECT_EQ(count_of(seen.bytes, "\r\n\r\nhello"), c.answers) << c.why << ": " << seen.bytes;
  }
}

TEST_P(HeadTimeoutTest, WebSocketSessionsOutliveTheHeadTimeout) {
  harness::WsClient::Options options{.target = "/ws", .headers = {{"Host", "127.0.0.1"}}};
  if (GetParam()) options.tls_fingerprint = fingerprint_;
  harness::WsClient ws(server_->port(), options);
  ASSERT_TRUE(ws.connected()) << ws.error();
  // A connection opened after the upgrade is closed by its head timeout; a head timer left
  // running on the upgraded connection would have fired by then.
  auto later = converse(kPartialHead);
  ASSERT_TRUE(later.closed) << later.error;
  ASSERT_TRUE(ws.send_text("still here"));
  auto m = ws.read(kPatience);
  ASSERT_TRUE(m) << "the session was closed";
  EXPECT_EQ(m->data, "echo:still here");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HeadTimeoutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
