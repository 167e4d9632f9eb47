// The pinned HTTPS client: one POST (new connection, TLS handshake, request, 204) through
// computer_control's client with the certificate pinned, beside the same POST over the same
// Beast and OpenSSL steps with certificate verification off, against one local TLS server
// (this desktop's own transport identity) measured in the same run. The pin is one SHA-256 of
// the certificate: goal at most 1.1 times the reference. The program exits non-zero when the
// ratio misses it.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "bench/goals.h"
#include "computer_control/computer_control.h"
#include "transport_security/identity.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;


// A blocking TLS server on its own thread: one request per connection, answered 204.
struct TlsServer {
  std::filesystem::path dir;
  transport_security::TransportIdentity identity;
  std::shared_ptr<asio::ssl::context> context;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::uint16_t port = 0;

  TlsServer() {
    char tmpl[] = "/tmp/links-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    identity = *transport_security::TransportIdentity::load_or_create(dir);
    context = *identity.tls_context();
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    thread = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stopping = true;
    // Wakes the accept.
    try {
      asio::io_context wake;
      tcp::socket s(wake);
      s.connect({asio::ip::make_address("127.0.0.1"), port});
    } catch (...) {
    }
    thread.join();
    std::filesystem::remove_all(dir);
  }
  void serve() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stopping) continue;
      asio::ssl::stream<tcp::socket> tls(std::move(socket), *context);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(tls, buffer, req, ec);
      if (ec) continue;
      http::response<http::string_body> res{http::status::no_content, 11};
      res.set(http::field::connection, "close");
      http::write(tls, res, ec);
      tls.shutdown(ec);
    }
  }
};

computer_control::HttpCall post_call(std::uint16_t port) {
  computer_control::HttpCall call;
  call.method = "POST";
  call.host = "127.0.0.1";
  call.port = port;
  call.target = "/computer/revoke-self";
  call.headers = {{"Authorization", "Bearer " + std::string(64, 'k')}};
  return call;
}

// The path: a new pinned client per request, as revocation and pairing build one.
unsigned pinned_post(const std::string& fingerprint, std::uint16_t port) {
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<unsigned> {
    auto client = computer_control::pinned_client(fingerprint);
    if (!client) co_return 0;
    auto answer = co_await client->send(post_call(port));
    co_return answer ? answer->status : 0;
  };
  auto done = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return done.get();
}

// The reference: the same steps with the same libraries, certificate verification off.
unsigned unverified_post(std::uint16_t port) {
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<unsigned> {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_verify_mode(asio::ssl::verify_none);
    beast::tcp_stream tcp_stream(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    tcp_stream.expires_at(deadline);
    auto [cec] = co_await tcp_stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                   asio::as_tuple(asio::use_awaitable));
    if (cec) co_return 0;
    asio::ssl::stream<beast::tcp_stream> tls(std::move(tcp_stream), ctx);
    beast::get_lowest_layer(tls).expires_at(deadline);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return 0;
    const auto call = post_call(port);
    http::request<http::string_body> req{http::verb::post, call.target, 11};
    req.set(http::field::host, call.host + ":" + std::to_string(port));
    req.set(http::field::user_agent, "Orbalune");
    req.set(http::field::connection, "close");
    for (const auto& [name, value] : call.headers) req.set(name, value);
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(tls, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return 0;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    auto [rec, rn] = co_await http::async_read(tls, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return 0;
    co_return parser.get().result_int();
  };
  auto done = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return done.get();
}

void BM_PinnedPostOverUnverified(benchmark::State& state) {
  TlsServer server;
  const std::string fingerprint = *server.identity.fingerprint;
  double path = 0, reference = 0;
  bool path_first = true;
  for (auto _ : state) {
    // Path and reference take turns going first, so neither always meets the server just after
    // the other's connection.
    unsigned a = 0, b = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (path_first)
      a = pinned_post(fingerprint, server.port);
    else
      b = unverified_post(server.port);
    auto t1 = std::chrono::steady_clock::now();
    if (path_first)
      b = unverified_post(server.port);
    else
      a = pinned_post(fingerprint, server.port);
    auto t2 = std::chrono::steady_clock::now();
    if (a != 204 || b != 204) {
      state.SkipWithError("a POST was not answered 204");
      break;
    }
    const double first = std::chrono::duration<double>(t1 - t0).count();
    const double second = std::chrono::duration<double>(t2 - t1).count();
    path += path_first ? first : second;
    reference += path_first ? second : first;
    path_first = !path_first;
  }
  const double ratio = reference > 0 ? path / reference : 0;
  state.counters["ratio"] = ratio;
}

BENCHMARK(BM_PinnedPostOverUnverified)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCH_MAIN_REPEATED(4, bench::bound("pinned HTTPS POST (new connection, handshake, request, 204)",
                                    bench::counter_of("BM_PinnedPostOverUnverified", "ratio"),
                                    "the same POST with verification off, alternating in one loop", 1.1, "×"))
