// The plain trackpad lane: one "BQT2" datagram from a phone's socket through the lane task
// (receive, parse, paired-token check, "BQTA" sent, trackpad interface called) and back, beside
// a bare UDP echo (receive, a minimal hand-written parse of the record, the token looked up in
// a map under a mutex, the 4 bytes sent back, the record counted as handed on) on the same
// loopback in the same run. The lane's own work on one datagram without sockets has no like
// reference: it is shown beside the minimal parse alone, without a goal.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "bench/goals.h"
#include "lanes/plain_lane.h"
#include "server/feature.h"
#include "server/state.h"
#include "support/log.h"
#include "trackpad/trackpad.h"

namespace asio = boost::asio;

namespace {

const std::string kToken(64, 'a');

std::vector<std::uint8_t> move_record(std::uint64_t seq) {
  std::vector<std::uint8_t> d = {'B', 'Q', 'T', '2', 1, 2};
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  for (float f : {3.5f, -1.25f}) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  d.insert(d.end(), {0, 0, static_cast<std::uint8_t>(kToken.size())});
  d.insert(d.end(), kToken.begin(), kToken.end());
  return d;
}

// The least a receiver must do with a "BQT2" record: check the magic, read the kind, sequence,
// the two floats, the flags and the token, with no allocation and no JSON.
struct BareRecord {
  std::uint8_t kind = 0;
  std::uint64_t seq = 0;
  float dx = 0, dy = 0;
  std::string_view token;
};
bool bare_parse(const std::uint8_t* d, std::size_t n, BareRecord& r) {
  if (n < 25 || std::memcmp(d, "BQT2", 4) != 0 || d[4] != 1) return false;
  r.kind = d[5];
  std::memcpy(&r.seq, d + 6, 8);
  std::uint32_t bits;
  std::memcpy(&bits, d + 14, 4);
  r.dx = std::bit_cast<float>(bits);
  std::memcpy(&bits, d + 18, 4);
  r.dy = std::bit_cast<float>(bits);
  const std::size_t token_len = d[24];
  if (n != 25 + token_len) return false;
  r.token = {reinterpret_cast<const char*>(d + 25), token_len};
  return true;
}

// The paired tokens as a bare receiver would keep them: a map under a mutex.
struct BareTokens {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> devices{{std::string(kToken), "phone"}};
  bool paired(std::string_view token) {
    std::lock_guard l(mutex);
    return devices.find(std::string(token)) != devices.end();
  }
};

// The trackpad worker's intake stands for the queue: it only counts.
class CountingTrackpad final : public trackpad::TrackpadInput {
 public:
  support::Status handle(const nlohmann::json& message, std::string_view) override {
    benchmark::DoNotOptimize(message);
    count.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  void release_stream(std::string_view) override {}
  std::atomic<std::uint64_t> count{0};
};

// The state with the trackpad feature over the counting intake; `attached` keeps it running.
server::CompanionState make_state(std::shared_ptr<CountingTrackpad> trackpad, server::AttachedFeatures& attached) {
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/orbalune-bench-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  ::setenv("ORBALUNE_CONFIG_DIR", dir.c_str(), 1);
  auto state = server::make_bare_state(std::string(64, 'd'));
  auto features = server::attach_features(
      state, {trackpad::feature([trackpad]() -> support::Result<trackpad::TrackpadInputHandle> { return trackpad; })});
  if (features) attached = std::move(*features);
  server::Device device{"phone", "Phone", "ios", "2026-01-01T00:00:00.000Z", {}, {}, {}};
  auto model = state.lock_model();
  model->devices_by_token[kToken] = device;
  return state;
}

class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  bool round_trip(const std::vector<std::uint8_t>& d) {
    if (::send(fd_, d.data(), d.size(), 0) < 0) return false;
    char reply[16];
    return ::recv(fd_, reply, sizeof reply, 0) == 4;
  }

 private:
  int fd_;
};

void BM_PlainLaneRoundTrip(benchmark::State& state) {
  support::set_log_sink([](std::string_view) {});
  auto trackpad = std::make_shared<CountingTrackpad>();
  server::AttachedFeatures attached;
  auto companion = make_state(trackpad, attached);
  asio::io_context io;
  std::promise<std::uint16_t> bound;
  asio::co_spawn(io, lanes::run_trackpad_udp(companion, "127.0.0.1:0", [&](std::uint16_t p) { bound.set_value(p); }),
                 [](std::exception_ptr, support::Status) {});
  std::thread runner([&io] { io.run(); });
  Client phone(bound.get_future().get());
  std::uint64_t seq = 0;
  for (auto _ : state) {
    if (!phone.round_trip(move_record(++seq))) {
      state.SkipWithError("the lane did not answer");
      break;
    }
  }
  io.stop();
  runner.join();
  if (trackpad->count != seq) state.SkipWithError("not every datagram reached the trackpad interface");
  state.SetItemsProcessed(state.iterations());
}

void BM_BareUdpEchoReference(benchmark::State& state) {
  const int server_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(server_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(server_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  timeval tick{0, 100000};  // lets the echo thread notice the end
  ::setsockopt(server_fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::atomic<bool> stop{false};
  BareTokens tokens;
  std::atomic<std::uint64_t> handed_on{0};
  std::thread echo([&] {
    std::uint8_t buf[2048];
    sockaddr_in from{};
    while (!stop) {
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(server_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      BareRecord r;
      if (n <= 0 || !bare_parse(buf, static_cast<std::size_t>(n), r) || !tokens.paired(r.token)) continue;
      ::sendto(server_fd, "BQTA", 4, 0, reinterpret_cast<sockaddr*>(&from), from_len);
      benchmark::DoNotOptimize(r);
      handed_on.fetch_add(1, std::memory_order_relaxed);
    }
  });
  Client phone(ntohs(addr.sin_port));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    if (!phone.round_trip(move_record(++seq))) {
      state.SkipWithError("the echo did not answer");
      break;
    }
  }
  stop = true;
  echo.join();
  ::close(server_fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainDatagramHandling(benchmark::State& state) {
  support::set_log_sink([](std::string_view) {});
  auto trackpad = std::make_shared<CountingTrackpad>();
  server::AttachedFeatures attached;
  auto companion = make_state(trackpad, attached);
  const auto datagram = move_record(1);
  std::size_t acks = 0;
  const lanes::PlainAckSender ack = [&acks](std::span<const std::uint8_t>) { ++acks; };
  for (auto _ : state) benchmark::DoNotOptimize(lanes::handle_plain_datagram(companion, datagram, ack));
  benchmark::DoNotOptimize(acks);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareRecordParseReference(benchmark::State& state) {
  const auto datagram = move_record(1);
  for (auto _ : state) {
    BareRecord r;
    if (!bare_parse(datagram.data(), datagram.size(), r) || r.token != kToken)
      state.SkipWithError("the bare parse refused the record");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareUdpEchoReference)->UseRealTime();
BENCHMARK(BM_PlainLaneRoundTrip)->UseRealTime();
BENCHMARK(BM_BareRecordParseReference);
BENCHMARK(BM_PlainDatagramHandling);

}  // namespace

BENCH_MAIN(bench::ratio("a \"BQT2\" datagram through the plain lane and its acknowledgement back",
                        bench::time_of("BM_PlainLaneRoundTrip"),
                        "bare UDP echo: minimal parse, paired-token lookup under a mutex, \"BQTA\" sent",
                        bench::time_of("BM_BareUdpEchoReference")),
           bench::ratio("one \"BQT2\" datagram handled without sockets", bench::time_of("BM_PlainDatagramHandling"),
                        "no like reference: the minimal parse alone (no lookup, no JSON hand-on)",
                        bench::time_of("BM_BareRecordParseReference")))
