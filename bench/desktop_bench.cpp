// The desktop shell's command surface, each path beside a reference that does the same work
// without the shell, measured in the same run:
//   - invoke of server_endpoint (its addresses listed afresh) against getifaddrs and the
//     serialising of an equal record (goal: at most 1.5 times the reference);
//   - POST /invoke of usb_connection_status through the test host's web side against a bare
//     Beast loopback request answered with a fixed body of the same size (goal: at most 1.5).
// The ratio rows run path and reference alternately in one loop, so both see the same load;
// the program exits non-zero when a ratio misses its goal.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "desktop/desktop.h"
#include "desktop/ui_host.h"
#include "platform/app.h"
#include "support/json.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::ordered_json;

constexpr double kGoal = 1.5;
std::atomic<bool> missed{false};

// A shell on the simulated window framework, without features or server, in a scratch folder.
struct ShellRig {
  std::filesystem::path dir;
  std::unique_ptr<desktop::Shell> shell;
  std::string token;
  ShellRig() {
    char tmpl[] = "/tmp/desktop-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("ORBALUNE_CONFIG_DIR", dir.c_str(), 1);
    desktop::SetupOptions o;
    o.app = std::make_shared<platform::app::SimulatedHost>();
    o.host = "127.0.0.1";
    o.start_server = false;
    auto s = desktop::setup_application(std::move(o));
    if (!s) {
      std::fprintf(stderr, "set-up failed: %s\n", s.error().c_str());
      std::abort();
    }
    shell = std::move(*s);
    token = shell->managed().server_endpoint->auth_token;
  }
  ~ShellRig() {
    shell.reset();
    std::filesystem::remove_all(dir);
  }
  // One immediate call, answered before invoke returns; its answer serialised as a host would.
  std::string invoke(std::string_view name) {
    std::string text;
    shell->invoke(name, nlohmann::json::object(),
                  [&](support::Result<ordered_json> r) { text = r ? support::dump_compact(*r) : r.error(); });
    return text;
  }
};

// The reference: the interfaces' IPv4 addresses and an equal record, serialised.
std::string reference_endpoint(const std::string& token) {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      if (std::string_view(text).starts_with("127.")) continue;
      addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
  }
  ordered_json j;
  j["baseUrl"] = "http://127.0.0.1:4177";
  j["wsUrl"] = "ws://127.0.0.1:4177/ws";
  j["desktopName"] = "Orbalune Desktop";
  j["authToken"] = token;
  j["lanAddresses"] = addresses;
  return support::dump_compact(j);
}

void check_ratio(benchmark::State& state, double path, double reference) {
  const double ratio = reference > 0 ? path / reference : 0;
  state.counters["ratio"] = ratio;
  state.counters["goal"] = kGoal;
  if (ratio > kGoal) missed = true;
}

void BM_InvokeServerEndpoint(benchmark::State& state) {
  ShellRig rig;
  for (auto _ : state) benchmark::DoNotOptimize(rig.invoke("server_endpoint"));
}

void BM_ReferenceEndpointRecord(benchmark::State& state) {
  ShellRig rig;
  for (auto _ : state) benchmark::DoNotOptimize(reference_endpoint(rig.token));
}

void BM_ServerEndpointOverReference(benchmark::State& state) {
  ShellRig rig;
  double path = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rig.invoke("server_endpoint"));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reference_endpoint(rig.token));
    auto t2 = std::chrono::steady_clock::now();
    path += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
  }
  check_ratio(state, path, reference);
}

// A keep-alive HTTP client on one loopback connection.
struct Client {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  explicit Client(std::uint16_t port, const std::string& token) {
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    request = http::request<http::string_body>(http::verb::post, "/invoke", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer " + token);
    request.set(http::field::content_type, "application/json");
    request.body() = R"({"cmd":"usb_connection_status"})";
    request.prepare_payload();
  }
  std::size_t round_trip() {
    http::write(stream, request);
    http::response<http::string_body> response;
    buffer.clear();
    http::read(stream, buffer, response);
    return response.body().size();
  }
};

// A bare Beast server on its own thread answering every request with the same fixed body.
struct BareServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  explicit BareServer(std::string body) {
    thread = std::thread([this, body = std::move(body)] {
      tcp::socket socket(io);
      acceptor.accept(socket);
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        boost::system::error_code ec;
        http::read(socket, buffer, request, ec);
        if (ec) return;
        http::response<http::string_body> response(http::status::ok, 11);
        response.set(http::field::content_type, "application/json");
        response.body() = body;
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec) return;
      }
    });
  }
  ~BareServer() { thread.join(); }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

struct HostRig {
  ShellRig shell;
  std::unique_ptr<ui_host::UiHost> ui;
  HostRig() {
    auto started = ui_host::UiHost::start(*shell.shell, shell.token, 0);
    if (!started) std::abort();
    ui = std::move(*started);
  }
};

void BM_InvokeThroughTestHost(benchmark::State& state) {
  HostRig rig;
  Client client(rig.ui->port(), rig.shell.token);
  for (auto _ : state) benchmark::DoNotOptimize(client.round_trip());
}

void BM_BareBeastFixedAnswer(benchmark::State& state) {
  HostRig rig;
  std::string body;
  {
    Client probe(rig.ui->port(), rig.shell.token);
    body.assign(probe.round_trip(), ' ');
  }
  BareServer server(body);
  {
    Client client(server.port(), rig.shell.token);
    for (auto _ : state) benchmark::DoNotOptimize(client.round_trip());
  }
}

void BM_TestHostOverBareBeast(benchmark::State& state) {
  HostRig rig;
  Client host(rig.ui->port(), rig.shell.token);
  const std::string body(host.round_trip(), ' ');
  BareServer server(body);
  double path = 0, reference = 0;
  {
    Client bare(server.port(), rig.shell.token);
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(host.round_trip());
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(bare.round_trip());
      auto t2 = std::chrono::steady_clock::now();
      path += std::chrono::duration<double>(t1 - t0).count();
      reference += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  check_ratio(state, path, reference);
}

BENCHMARK(BM_InvokeServerEndpoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceEndpointRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerEndpointOverReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvokeThroughTestHost)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareBeastFixedAnswer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TestHostOverBareBeast)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (missed) {
    std::fprintf(stderr, "a ratio missed its goal of %.1f\n", kGoal);
    return 1;
  }
  return 0;
}
