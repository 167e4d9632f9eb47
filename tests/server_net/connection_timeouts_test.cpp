// The connection timeouts on real sockets on 127.0.0.1, plain and TLS: a peer that does not
// finish a request head in time loses its connection (first request, kept-alive follow-ups),
// a request body that stops or drips past its time is answered 408, an answer the peer stops
// taking closes the connection while a slow reader is served in full, and a kept-alive
// connection is closed after its hundredth answer; requests that arrive in time are served and
// upgraded WebSocket sessions are left to their own timeouts.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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
// A body may pause this long; the test's slow clients pause a fifth of it.
constexpr std::chrono::milliseconds kBodyGap{500};
constexpr std::chrono::milliseconds kBodyTimeout{1500};
// An answer may stall this long; the test's slow reader pauses a tenth of it.
constexpr std::chrono::milliseconds kWriteStall{500};
// An answer much larger than what the kernel buffers of both ends hold.
constexpr std::size_t kBigAnswer = 16 * 1024 * 1024;
constexpr std::size_t kMediumAnswer = 1024 * 1024;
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
  r.add({.method = "POST",
         .pattern = "/echo",
         .handler = server::sync_handler([](HttpRequest& req) { return HttpResponse::text(200, "got:" + req.body); }),
         .body_limit = 4096});
  r.add({"GET", "/big", server::sync_handler([](HttpRequest&) {
           return HttpResponse::text(200, std::string(kBigAnswer, 'b'));
         })});
  r.add({"GET", "/medium", server::sync_handler([](HttpRequest&) {
           return HttpResponse::text(200, std::string(kMediumAnswer, 'm'));
         })});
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

// A client with a pace of its own: it writes `head`, then `body` `piece` bytes at a time, one
// piece every `piece_every` (all at once when `piece` is 0); it reads nothing for
// `read_after`, then at most `read_chunk` bytes every `read_every`. It reads until the
// connection ends or kPatience runs out, and stops writing once the connection has ended.
struct Pace {
  std::string head;
  std::string body{};
  std::size_t piece = 0;
  std::chrono::milliseconds piece_every{0};
  std::chrono::milliseconds read_after{0};
  std::size_t read_chunk = 64 * 1024;
  std::chrono::milliseconds read_every{0};
  int receive_buffer = 0;  // SO_RCVBUF set before connecting; 0 leaves the system's
};

// The paced client's connection, shared by its reading and its writing task.
struct Link {
  explicit Link(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::optional<asio::ssl::stream<tcp::socket&>> secure;
  bool ended = false;
};

asio::awaitable<boost::system::error_code> write_all(std::shared_ptr<Link> l, std::string bytes) {
  boost::system::error_code ec;
  std::size_t n = 0;
  // GCC 12 mishandles temporaries of a co_await inside a conditional expression; one per statement.
  if (l->secure)
    std::tie(ec, n) = co_await asio::async_write(*l->secure, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  else
    std::tie(ec, n) = co_await asio::async_write(l->socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> write_paced(std::shared_ptr<Link> l, Pace pace) {
  std::string first = pace.head;
  if (pace.piece == 0) first += pace.body;
  auto ec = co_await write_all(l, first);
  if (ec || pace.piece == 0) co_return;
  asio::steady_timer timer(l->socket.get_executor());
  for (std::size_t at = 0; at < pace.body.size(); at += pace.piece) {
    timer.expires_after(pace.piece_every);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (l->ended) co_return;
    std::string piece = pace.body.substr(at, pace.piece);
    ec = co_await write_all(l, piece);
    if (ec) co_return;
  }
}

asio::awaitable<void> read_paced(std::shared_ptr<Link> l, std::uint16_t port, asio::ssl::context* tls, Pace pace,
                                 Seen& seen) {
  l->socket.open(tcp::v4());
  if (pace.receive_buffer > 0)
    ::setsockopt(l->socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &pace.receive_buffer, sizeof pace.receive_buffer);
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  co_await l->socket.async_connect(to, asio::use_awaitable);
  if (tls) {
    l->secure.emplace(l->socket, *tls);
    co_await l->secure->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }
  auto writing = write_paced(l, pace);
  asio::co_spawn(l->socket.get_executor(), std::move(writing), asio::detached);
  asio::steady_timer timer(l->socket.get_executor());
  timer.expires_after(pace.read_after);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::string buf(pace.read_chunk, '\0');
  for (;;) {
    boost::system::error_code ec;
    size_t n = 0;
    if (l->secure)
      std::tie(ec, n) = co_await l->secure->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    else
      std::tie(ec, n) = co_await l->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    seen.bytes.append(buf, 0, n);
    if (ec) {
      l->ended = true;
      seen.closed = ec == asio::error::eof || ec == asio::error::connection_reset ||
                    ec == asio::ssl::error::stream_truncated;
      if (!seen.closed) seen.error = ec.message();
      co_return;
    }
    if (pace.read_every.count() > 0) {
      timer.expires_after(pace.read_every);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

Seen paced(std::uint16_t port, asio::ssl::context* tls, const Pace& pace) {
  asio::io_context io;
  Seen seen;
  auto client = read_paced(std::make_shared<Link>(io), port, tls, pace, seen);
  asio::co_spawn(io, std::move(client), [&](std::exception_ptr e) {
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
    options.request_body_gap_timeout = kBodyGap;
    options.request_body_timeout = kBodyTimeout;
    options.write_stall_timeout = kWriteStall;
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

class ConnectionTimeouts : public ::testing::TestWithParam<bool> {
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
  Seen paced(const Pace& pace) { return ::paced(server_->port(), client_, pace); }

  fixtures::TempDir dir_;
  std::string fingerprint_;
  harness::Runtime rt_;
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
  asio::ssl::context* client_ = nullptr;
  std::optional<Served> server_;
};

TEST_P(ConnectionTimeouts, IncompleteHeadsLoseTheirConnectionAndCompleteOnesAreServed) {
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

TEST_P(ConnectionTimeouts, WebSocketSessionsOutliveTheHeadTimeout) {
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

TEST_P(ConnectionTimeouts, ABodyMustKeepComingElse408) {
  auto post = [](std::size_t length) {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* why;
    Pace pace;
    std::string answer;  // the status line and what follows the head
  };
  const auto drip = kBodyGap / 5;
  const Case cases[] = {
      {"the body stops", {.head = post(10), .body = "abc"}, "HTTP/1.1 408 "},
      {"a chunked body stops inside a chunk", {.head = chunked, .body = "5\r\nab"}, "HTTP/1.1 408 "},
      {"the body drips within the gap but past its whole time",
       {.head = post(100), .body = std::string(100, 'd'), .piece = 1, .piece_every = drip},
       "HTTP/1.1 408 "},
      {"the body drips within the gap and ends in time",
       {.head = post(4), .body = "wxyz", .piece = 1, .piece_every = drip},
       "HTTP/1.1 200 OK\r\n|got:wxyz"},
      {"a chunked body drips and ends in time",
       {.head = chunked, .body = "4\r\nwxyz\r\n0\r\n\r\n", .piece = 3, .piece_every = drip},
       "HTTP/1.1 200 OK\r\n|got:wxyz"},
  };
  for (const auto& c : cases) {
    auto seen = paced(c.pace);
    EXPECT_TRUE(seen.closed) << c.why << ": " << seen.error;
    const auto bar = c.answer.find('|');
    EXPECT_EQ(count_of(seen.bytes, c.answer.substr(0, bar)), 1u) << c.why << ": " << seen.bytes;
    if (bar != std::string::npos) {
      EXPECT_NE(seen.bytes.find("\r\n\r\n" + c.answer.substr(bar + 1)), std::string::npos) << c.why;
    } else {
      EXPECT_NE(seen.bytes.find("Connection: close\r\n"), std::string::npos) << c.why << ": " << seen.bytes;
    }
  }
}

TEST_P(ConnectionTimeouts, AnAnswerThePeerStopsTakingClosesTheConnection) {
  const std::string get_big = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string get_medium = "GET /medium HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Reads nothing for four stall times, then all there is.
  auto stopped = paced({.head = get_big, .read_after = kWriteStall * 4, .receive_buffer = 4096});
  EXPECT_TRUE(stopped.closed) << stopped.error;
  EXPECT_LT(stopped.bytes.size(), kBigAnswer) << "the answer was cut off";
  // Takes a little at a time, each pause a tenth of the stall time: served in full, though
  // the whole answer takes longer than the stall time.
  auto slow = paced({.head = get_medium, .read_every = kWriteStall / 10, .receive_buffer = 64 * 1024});
  EXPECT_EQ(count_of(slow.bytes, "HTTP/1.1 200 OK\r\n"), 1u) << slow.error;
  EXPECT_GT(slow.bytes.size(), kMediumAnswer) << slow.error;
  EXPECT_EQ(slow.bytes.substr(slow.bytes.size() - 4), "mmmm");
}

TEST(ConnectionLimits, AKeptAliveConnectionIsClosedAfterItsHundredthAnswer) {
  harness::Runtime rt;
  Served s(rt, nullptr);
  const harness::Request hello{.target = "/hello", .headers = {{"Host", "127.0.0.1"}}};
  auto replies = harness::send_all(s.port(), std::vector<harness::Request>(101, hello));
  ASSERT_EQ(replies.size(), 101u);
  for (std::size_t i = 0; i < 99; ++i) {
    ASSERT_EQ(replies[i].status, 200) << i << ": " << replies[i].error;
    ASSERT_EQ(replies[i].headers.count("connection"), 0u) << i;
  }
  EXPECT_EQ(replies[99].status, 200);
  EXPECT_EQ(replies[99].body, "hello");
  EXPECT_EQ(replies[99].headers["connection"], "close");
  EXPECT_EQ(replies[100].status, 0) << "the connection was closed after the hundredth answer";
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ConnectionTimeouts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
