// A WebSocket message round trip through the companion: a client message that produces a
// reply (an unknown type, answered by the dispatcher with an "error" push that goes back
// through the broadcast, the delivery filter and the session's writer). The reference, in the
// same run: the same message through a bare Beast echo server.
#include <benchmark/benchmark.h>

#include "bench/ws_bench_common.h"

namespace {

using namespace ws_bench;

const std::string kMessage = R"({"type":"bench.ping","seq":1})";

void BM_CompanionMessageRoundTrip(benchmark::State& st) {
  CompanionUnderTest companion(1);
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

BENCHMARK(BM_CompanionMessageRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareBeastEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
