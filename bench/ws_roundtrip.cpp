// A WebSocket message round trip through the companion: a client message that produces a
// reply (an unknown type, answered by the dispatcher with an "error" push that goes back
// through the broadcast, the delivery filter and the session's writer). The reference, in the
// same run: the same message through a bare Beast echo server.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/goals.h"
#include "bench/ws_bench_common.h"

namespace {

using namespace ws_bench;

const std::string kMessage = R"({"type":"bench.ping","seq":1})";

void BM_CompanionMessageRoundTrip(benchmark::State& st) {
  CompanionUnderTest companion(1, static_cast<int>(st.range(0)));
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), companion.port));
  ws.handshake("127.0.0.1", "/ws?token=" + companion.tokens.front());
  beast::flat_buffer buffer;
  ws.read(buffer);  // the snapshot
  buffer.clear();
  ws.text(true);
  for (auto _ : st) {
    ws.write(asio::buffer(kMessage));
    ws.read(buffer);
    buffer.clear();
  }
  boost::system::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}

// The reference: a Beast server that echoes every message on its own thread.
void BM_BareBeastEchoRoundTrip(benchmark::State& st) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    websocket::stream<beast::tcp_stream> peer(server_io);
    acceptor.accept(beast::get_lowest_layer(peer).socket());
    peer.accept();
    beast::flat_buffer b;
    for (;;) {
      boost::system::error_code ec;
      peer.read(b, ec);
      if (ec) return;
      peer.text(peer.got_text());
      peer.write(b.data(), ec);
      if (ec) return;
      b.clear();
    }
  });
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", "/");
  beast::flat_buffer buffer;
  ws.text(true);
  for (auto _ : st) {
    ws.write(asio::buffer(kMessage));
    ws.read(buffer);
    buffer.clear();
  }
  boost::system::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  server.join();
}

// The same reference on the companion's own terms: an asynchronous Beast echo, one coroutine
// per connection on a strand of an io_context run by `threads` threads. With as many threads as
// the companion's (CompanionUnderTest) the round trip pays the same Asio scheduler and thread
// hand-offs as the companion's; with one it shows what the hand-offs between threads cost.
asio::awaitable<void> async_echo(tcp::socket socket) {
  websocket::stream<beast::tcp_stream> peer(std::move(socket));
  auto [aec] = co_await peer.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  beast::flat_buffer b;
  for (;;) {
    auto [rec, rn] = co_await peer.async_read(b, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    peer.text(peer.got_text());
    auto [wec, wn] = co_await peer.async_write(b.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    b.clear();
  }
}

void BM_AsyncBeastEchoRoundTrip(benchmark::State& st) {
  Threads server(static_cast<int>(st.range(0)));
  tcp::acceptor acceptor(server.io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.async_accept(asio::make_strand(server.io), [](boost::system::error_code ec, tcp::socket s) {
    if (!ec) asio::co_spawn(s.get_executor(), async_echo(std::move(s)), asio::detached);
  });
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", "/");
  beast::flat_buffer buffer;
  ws.text(true);
  for (auto _ : st) {
    ws.write(asio::buffer(kMessage));
    ws.read(buffer);
    buffer.clear();
  }
  boost::system::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}

BENCHMARK(BM_CompanionMessageRoundTrip)->ArgName("threads")->Arg(kCompanionThreads)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareBeastEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AsyncBeastEchoRoundTrip)->ArgName("threads")->Arg(1)->Arg(kCompanionThreads)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCH_MAIN(bench::ratio("client message → reply through a WebSocket session, 2 io threads",
                        bench::time_of("BM_CompanionMessageRoundTrip/threads:2"), "blocking Beast echo",
                        bench::time_of("BM_BareBeastEchoRoundTrip"), 1.5),
           bench::ratio("the same, 2 io threads", bench::time_of("BM_CompanionMessageRoundTrip/threads:2"),
                        "asynchronous Beast echo, 2 threads", bench::time_of("BM_AsyncBeastEchoRoundTrip/threads:2")),
           bench::ratio("the same, 1 io thread", bench::time_of("BM_CompanionMessageRoundTrip/threads:1"),
                        "asynchronous Beast echo, 1 thread", bench::time_of("BM_AsyncBeastEchoRoundTrip/threads:1")))
