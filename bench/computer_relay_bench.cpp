// A pointer relayed between two linked computers through this one, and how long a phone's
// writer may stall while that pointer traffic runs.
//
// The companion serves "/ws" on a TLS listener with the linked computers' feature installed and
// connections in its computer-control slot. Two computers, A and B, are paired as devices and
// connect as TLS WebSocket clients (Beast over OpenSSL); each registers with its "client.hello".
//
// Relay hop: A sends a "computer.route" that wraps a "computer.pointer" for B. It goes through
// A's session reader (with its pointer fold), the dispatcher's "computer.route" row, the
// connections' relaying checks and `send`, the shared broadcast channel and B's session writer
// (delivery filter and pointer fold) to B, which reads the plain "computer.pointer". Reference in
// the same run: a bare TLS WebSocket echo round trip between the same kind of client and an
// asynchronous Beast echo on as many threads as the companion's, with the same certificate.
// Both figures are the median of the iterations' one-message latencies (counter "p50_us").
// Goal: at most 1.5 times the reference.
//
// Writer stall (a report, no goal): pointer pushes go to the inbound computer B at 250 per
// second through `send` (as the capture sends them), while a phone on the same listener stops
// reading with its session's writer blocked in a push addressed to it. Every push, whoever it
// is for, takes a place in the shared channel of 128 that the phone's writer must pass over
// once it moves again; one that fell further behind is dropped. The figure is the longest time
// the phone may stop reading, counted from the moment the blocking push went on the channel,
// after which its session survives, found by bisection to 10 ms. Reference: 128 / 250 s =
// 512 ms. The writer stays blocked a little after the phone reads again (until the rest of the
// push fits the socket), so the figure lies somewhat below the writer's own stall.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "bench/goals.h"
#include "bench/ws_bench_common.h"
#include "computer_control/sessions.h"
#include "transport_security/identity.h"

namespace {

using namespace ws_bench;
using Clock = std::chrono::steady_clock;
namespace ssl = asio::ssl;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

constexpr const char* kOwnId = "bench-desktop-0000-relay";
constexpr const char* kComputerA = "bench-computer-aaaa-0001";
constexpr const char* kComputerB = "bench-computer-bbbb-0002";
constexpr double kGoal = 1.5;
constexpr std::size_t kChannelCapacity = 128;  // the companion's JSON broadcast channel
constexpr int kPointersPerSecond = 250;
// The push that blocks the phone's writer: more than the socket buffers take (256 KB does not
// block it on loopback; 4 MB does). Its envelope is read once by the delivery filter, which
// is part of the stall.
constexpr std::size_t kBlockBytes = 4u << 20;

computer_control::DisplayTopology screen(double w, double h) {
  computer_control::DisplayTopology t;
  t.width = w;
  t.height = h;
  computer_control::DisplayMonitor m;
  m.id = 1;
  m.kind = "built-in";
  m.primary = true;
  m.width = w;
  m.height = h;
  m.pixel_width = static_cast<std::uint64_t>(w);
  m.pixel_height = static_cast<std::uint64_t>(h);
  t.monitors.push_back(m);
  return t;
}

// A synchronous TLS WebSocket client, as a linked computer's session is one. The certificate
// is not checked: the bench measures the path, not the pin.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const std::string& target, std::optional<int> receive_buffer = std::nullopt)
      : tls_(ssl::context::tls_client), ws_(io_, tls_) {
    tls_.set_verify_mode(ssl::verify_none);
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4());
    if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    socket.set_option(tcp::no_delay(true));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().handshake(ssl::stream_base::client);
    ws_.read_message_max(64u << 20);
    ws_.handshake("127.0.0.1", target);
    ws_.text(true);
  }
  ~TlsClient() { close(); }

  void write(std::string_view text) { ws_.write(asio::buffer(text.data(), text.size())); }
  // The next text, or nullopt when the connection ended.
  std::optional<std::string> read() {
    boost::system::error_code ec;
    buffer_.clear();
    ws_.read(buffer_, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer_.data());
  }
  // Reads until a text containing `needle`; false when the connection ended first.
  bool read_until(std::string_view needle) {
    for (;;) {
      auto text = read();
      if (!text) return false;
      if (text->find(needle) != std::string::npos) return true;
    }
  }
  // Waits until bytes have arrived to be read; false when none came within `limit`.
  bool wait_for_data(std::chrono::milliseconds limit) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    const auto deadline = Clock::now() + limit;
    boost::system::error_code ec;
    while (socket.available(ec) == 0 && !ec) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return !ec;
  }
  void set_receive_buffer(int bytes) {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  }
  // Ends the TCP connection at once; a read blocked on another thread returns.
  void shutdown() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  }
  void close() {
    shutdown();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  asio::io_context io_;
  ssl::context tls_;
  TlsWs ws_;
  beast::flat_buffer buffer_;
};

// The companion's TLS listener with "/ws", the linked computers' feature and connections, and
// paired devices: the computers A and B and one phone.
class RelayRig {
 public:
  RelayRig()
      : dir_(std::filesystem::temp_directory_path() / ("orbalune-relay-bench-" + support::random_hex(6))),
        threads_(kCompanionThreads) {
    std::filesystem::create_directories(dir_);
    ::setenv("ORBALUNE_CONFIG_DIR", dir_.c_str(), 1);
    support::set_log_sink([](std::string_view) {});
    state = server::make_bare_state(support::new_token());
    server::FeatureList features;
    features.push_back(computer_control::feature([] { return screen(1920, 1080); }));
    auto attached = server::attach_features(state, std::move(features));
    if (!attached) {
      error = attached.error();
      return;
    }
    attached_ = std::move(*attached);
    computer_control::ConnectionsOptions options;
    options.own_id = kOwnId;
    options.hostname = [] { return std::string("Bench Mac"); };
    options.local_topology = [] { return screen(1920, 1080); };
    connections = computer_control::make_computer_connections(
        computer_control::ComputerLinkStore::load_from(dir_ / "computer-links.json"),
        computer_control::ComputerLayoutStore::load_from(dir_ / "computer-layout.json"), threads_.io.get_executor(),
        computer_control::no_input_services(), options);
    computer_control::attach_computer_control(state, connections);
    token_a = pair(kComputerA, "computer");
    token_b = pair(kComputerB, "computer");
    token_phone = pair("bench-phone", "ios");

    auto identity = transport_security::TransportIdentity::load_or_create(dir_);
    if (!identity) {
      error = identity.error();
      return;
    }
    auto context = identity->tls_context();
    if (!context) {
      error = context.error();
      return;
    }
    tls_context = *context;
    server::RunContext ctx;
    ctx.state = state;
    ctx.executor = threads_.io.get_executor();
    ctx.blocking = blocking_;
    server::Router router;
    router.add(server::ws_route(ctx, true, std::make_shared<server::SessionServices>()));
    auto listener = asio::co_spawn(threads_.io, server::TcpListener::bind("127.0.0.1:0"), asio::use_future).get();
    if (!listener) {
      error = listener.error();
      return;
    }
    listener_ = *listener;
    port = listener_.local_address()->port;
    asio::co_spawn(threads_.io,
                   server::serve_https(listener_, std::make_shared<const server::Router>(std::move(router)), tls_context),
                   asio::detached);
  }
  ~RelayRig() {
    listener_.close();
    if (connections) connections->stop();
    attached_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A computer's session, registered: its hello was answered with "computer.displays".
  std::unique_ptr<TlsClient> computer(const std::string& token, const char* id, const char* name) {
    auto client = std::make_unique<TlsClient>(port, "/ws?token=" + token);
    nlohmann::json hello{{"type", "client.hello"},
                         {"platform", "computer"},
                         {"computerId", id},
                         {"computerName", name},
                         {"topology", nlohmann::json::parse(computer_control::to_json(screen(1920, 1080)).dump())},
                         {"layout", {{"computers", nlohmann::json::array()}}}};
    client->write(hello.dump());
    if (!client->read_until("\"computer.displays\"")) return nullptr;
    return client;
  }

  server::CompanionState state;
  std::shared_ptr<computer_control::ComputerConnections> connections;
  std::shared_ptr<ssl::context> tls_context;
  std::string token_a, token_b, token_phone;
  std::uint16_t port = 0;
  std::string error;

 private:
  std::string pair(const std::string& id, const std::string& platform) {
    std::string token = support::new_token();
    server::Device d;
    d.id = id;
    d.name = id;
    d.platform = platform;
    d.paired_at = server::iso_from_now(0);
    auto model = state.lock_model();
    model->devices_by_token[token] = d;
    model->sync_devices();
    return token;
  }

  std::filesystem::path dir_;
  server::AttachedFeatures attached_;
  std::shared_ptr<support::BlockingPool> blocking_ = std::make_shared<support::BlockingPool>();
  Threads threads_;
  server::TcpListener listener_;
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_RelayedPointerHop(benchmark::State& st) {
  RelayRig rig;
  if (!rig.error.empty()) {
    st.SkipWithError(rig.error.c_str());
    return;
  }
  auto a = rig.computer(rig.token_a, kComputerA, "Bench A");
  auto b = a ? rig.computer(rig.token_b, kComputerB, "Bench B") : nullptr;
  if (!a || !b || !rig.connections->layout_has_enabled_peer(kComputerB)) {
    st.SkipWithError("the computers did not register");
    return;
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  int i = 0;
  for (auto _ : st) {
    ++i;
    nlohmann::json route{{"type", "computer.route"},
                         {"targetId", kComputerB},
                         {"event", {{"type", "computer.pointer"}, {"x", (i % 1000) / 1000.0}, {"y", 0.5}}}};
    const std::string text = route.dump();
    const auto start = Clock::now();
    a->write(text);
    if (!b->read_until("\"computer.pointer\"")) {
      st.SkipWithError("B's session ended");
      return;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  st.counters["p50_us"] = median_of(std::move(latencies));
}

// The reference: an asynchronous Beast echo over TLS, one coroutine per connection.
asio::awaitable<void> tls_echo(tcp::socket socket, std::shared_ptr<ssl::context> context) {
  TlsWs peer(std::move(socket), *context);
  auto [hec] = co_await peer.next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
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

void BM_BareTlsEchoRoundTrip(benchmark::State& st) {
  const auto dir = std::filesystem::temp_directory_path() / ("orbalune-relay-echo-" + support::random_hex(6));
  std::filesystem::create_directories(dir);
  auto identity = transport_security::TransportIdentity::load_or_create(dir);
  std::error_code fec;
  std::filesystem::remove_all(dir, fec);
  if (!identity) {
    st.SkipWithError(identity.error().c_str());
    return;
  }
  auto context = identity->tls_context();
  if (!context) {
    st.SkipWithError(context.error().c_str());
    return;
  }
  Threads server(kCompanionThreads);
  tcp::acceptor acceptor(server.io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.async_accept(asio::make_strand(server.io), [ctx = *context](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;
    s.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(s.get_executor(), tls_echo(std::move(s), ctx), asio::detached);
  });
  TlsClient client(port, "/");
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  int i = 0;
  for (auto _ : st) {
    ++i;
    // A message of the same size as the relayed pointer.
    nlohmann::json route{{"type", "computer.route"},
                         {"targetId", kComputerB},
                         {"event", {{"type", "computer.pointer"}, {"x", (i % 1000) / 1000.0}, {"y", 0.5}}}};
    const std::string text = route.dump();
    const auto start = Clock::now();
    client.write(text);
    if (!client.read()) {
      st.SkipWithError("the echo ended");
      return;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  st.counters["p50_us"] = median_of(std::move(latencies));
  client.close();
}

// One trial of the stall: a fresh phone session stops reading for `stall` with its writer
// blocked in a push for it, then reads again. True when the session is still there.
// One trial of the stall: a fresh phone session stops reading for `stall` from the moment a push
// for it (large enough to fill its socket and block its writer) goes on the channel, then reads
// again. True when the session is still there.
bool phone_survives(RelayRig& rig, std::chrono::milliseconds stall) {
  // A small receive window, so that the push fills the socket and blocks the writer.
  TlsClient phone(rig.port, "/ws?token=" + rig.token_phone, 4096);
  // The session subscribes to the channel before it sends the snapshot.
  if (!phone.read_until("\"state.snapshot\"")) return false;
  server::broadcast(rig.state, {{"type", "bench.mark"}, {"targetToken", rig.token_phone}});
  if (!phone.read_until("\"bench.mark\"")) return false;
  const std::string block =
      nlohmann::json{{"type", "bench.block"}, {"targetToken", rig.token_phone}, {"pad", std::string(kBlockBytes, 'x')}}
          .dump();
  const auto from = Clock::now();
  (void)rig.state.broadcast_tx.send(block);
  std::this_thread::sleep_until(from + stall);
  phone.set_receive_buffer(4 << 20);
  if (!phone.read_until("\"bench.block\"")) return false;
  server::broadcast(rig.state, {{"type", "bench.alive"}, {"targetToken", rig.token_phone}});
  return phone.read_until("\"bench.alive\"");
}

void BM_PhoneWriterStallTolerance(benchmark::State& st) {
  RelayRig rig;
  if (!rig.error.empty()) {
    st.SkipWithError(rig.error.c_str());
    return;
  }
  auto b = rig.computer(rig.token_b, kComputerB, "Bench B");
  if (!b) {
    st.SkipWithError("the computer did not register");
    return;
  }
  // B keeps reading what it is sent; the pointer traffic runs while the trials do.
  std::thread drain([&] {
    while (b->read()) {
    }
  });
  std::atomic<bool> pacing{true};
  std::thread pacer([&] {
    auto next = Clock::now();
    int i = 0;
    while (pacing) {
      ++i;
      rig.connections->send(kComputerB, nlohmann::json{{"type", "computer.pointer"}, {"x", (i % 100) / 100.0}, {"y", 0.5}});
      next += std::chrono::microseconds(1'000'000 / kPointersPerSecond);
      std::this_thread::sleep_until(next);
    }
  });
  constexpr int kLongest = 1500;  // ms: 375 pushes, far more than the channel holds
  int survived = 0;
  for (auto _ : st) {
    survived = 0;
    int dropped = kLongest;
    while (dropped - survived > 10) {
      const int middle = (survived + dropped) / 2;
      (phone_survives(rig, std::chrono::milliseconds(middle)) ? survived : dropped) = middle;
    }
  }
  pacing = false;
  pacer.join();
  b->shutdown();
  drain.join();
  if (survived >= kLongest - 10) {
    st.SkipWithError("the push never blocked the phone's writer");
    return;
  }
  st.counters["stall_ms"] = survived;
  st.counters["reference_ms"] = 1000.0 * kChannelCapacity / kPointersPerSecond;
}

BENCHMARK(BM_RelayedPointerHop)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_BareTlsEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_PhoneWriterStallTolerance)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCH_MAIN(bench::ratio("pointer from one inbound computer to another through this one, p50",
                        bench::counter_of("BM_RelayedPointerHop", "p50_us"), "bare TLS WebSocket echo round trip, p50",
                        bench::counter_of("BM_BareTlsEchoRoundTrip", "p50_us"), kGoal),
           bench::bound("longest phone writer stall survived with pointers at 250/s to an inbound computer",
                        bench::counter_of("BM_PhoneWriterStallTolerance", "stall_ms"),
                        "128 / 250 s = 512 ms of the shared channel", bench::kNoGoal, "ms"))
