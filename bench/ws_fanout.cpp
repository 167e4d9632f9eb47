// A push fanned out to 64 live WebSocket sessions on loopback: server::broadcast once, and the
// time until the last of 64 clients has read it (through each session's delivery filter and
// writer). The reference, in the same run: the same payload written to 64 bare Beast WebSocket
// streams and read by 64 clients the same way.
//
// While the 64 clients connect, every connect pushes the device list to the sessions already
// open (64 snapshots, then 63 * 64 / 2 pushes); "connect_pushes" and "connect_push_bytes" say
// what that cost on the wire, so a change in it shows.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <map>

#include "bench/goals.h"
#include "bench/ws_bench_common.h"

namespace {

using namespace ws_bench;

constexpr int kSessions = 64;

// glibc would hand the memory of each round's buffers back to the system and fault it in again
// on the next round, for both figures alike; keep it for reuse so they measure the fan-out.
[[maybe_unused]] const bool kAllocatorTuned = [] {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  return true;
}();

void BM_CompanionBroadcastTo64Sessions(benchmark::State& st) {
  Arrivals arrivals;  // outlives the client threads that count into it
  CompanionUnderTest companion(kSessions);
  Threads client_threads(2);
  std::vector<std::shared_ptr<CountingClient>> clients;
  for (const auto& token : companion.tokens) {
    clients.push_back(std::make_shared<CountingClient>(client_threads.io, companion.port, "/ws?token=" + token, arrivals));
    clients.back()->start();
  }
  // Every session has sent its snapshot (and subscribed before that), and the connects' pushes
  // have arrived.
  constexpr std::uint64_t kConnectMessages = kSessions + kSessions * (kSessions - 1) / 2;
  if (!arrivals.wait_for_total(kConnectMessages, std::chrono::seconds(10))) arrivals.wait_for_total(kSessions);
  st.counters["connect_pushes"] = static_cast<double>(arrivals.count() - kSessions);
  st.counters["connect_push_bytes"] = static_cast<double>(arrivals.bytes());
  const auto text = push_text(static_cast<std::size_t>(st.range(0)));
  const auto value = nlohmann::json::parse(text);
  std::uint64_t expected = arrivals.count();
  for (auto _ : st) {
    server::broadcast(companion.state, value);
    expected += kSessions;
    arrivals.wait_for_total(expected);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * kSessions * static_cast<std::int64_t>(text.size()));
  for (auto& c : clients) c->close();
}

// The reference: a bare Beast server holding 64 accepted WebSocket streams.
void BM_BareBeastWriteTo64Streams(benchmark::State& st) {
  Arrivals arrivals, written;  // outlive the threads that count into them
  Threads server_threads(2);
  Threads client_threads(2);
  tcp::acceptor acceptor(server_threads.io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> streams;
  std::vector<std::shared_ptr<CountingClient>> clients;
  for (int i = 0; i < kSessions; ++i) {
    auto accepted = std::async(std::launch::async, [&] {
      auto s = std::make_unique<websocket::stream<beast::tcp_stream>>(asio::make_strand(server_threads.io));
      acceptor.accept(beast::get_lowest_layer(*s).socket());
      s->accept();
      return s;
    });
    clients.push_back(std::make_shared<CountingClient>(client_threads.io, port, "/ws", arrivals));
    streams.push_back(accepted.get());
    streams.back()->text(true);
    streams.back()->auto_fragment(false);
    clients.back()->start();
  }
  const auto text = push_text(static_cast<std::size_t>(st.range(0)));
  std::uint64_t expected = 0;
  for (auto _ : st) {
    // As a session writer does, each stream writes from its own strand, once the text is ready.
    auto shared = std::make_shared<const std::string>(text);
    for (auto& s : streams) {
      auto* stream = s.get();
      asio::post(stream->get_executor(), [stream, shared, &written] {
        stream->async_write(asio::buffer(*shared), [shared, &written](boost::system::error_code, std::size_t) { written.add(); });
      });
    }
    expected += kSessions;
    arrivals.wait_for_total(expected);
    written.wait_for_total(expected);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * kSessions * static_cast<std::int64_t>(text.size()));
  for (auto& c : clients) c->close();
}

BENCHMARK(BM_BareBeastWriteTo64Streams)->Arg(256)->Arg(16384)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompanionBroadcastTo64Sessions)->Arg(256)->Arg(16384)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCH_MAIN(
    bench::ratio("a 256-byte push to 64 live WebSocket sessions", bench::time_of("BM_CompanionBroadcastTo64Sessions/256"),
                 "the same payload on 64 bare Beast streams", bench::time_of("BM_BareBeastWriteTo64Streams/256")),
    bench::ratio("a 16384-byte push to 64 live WebSocket sessions", bench::time_of("BM_CompanionBroadcastTo64Sessions/16384"),
                 "the same payload on 64 bare Beast streams", bench::time_of("BM_BareBeastWriteTo64Streams/16384")))
