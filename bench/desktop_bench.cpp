// The desktop shell's command surface, each path beside a reference that does the same work
// without the shell, measured in the same run:
//   - invoke of server_endpoint (its addresses listed afresh) against getifaddrs and the
//     serialising of an equal record (goal: at most 1.5 times the reference);
//   - POST /invoke of usb_connection_status through the test host's web side against a bare
//     Beast loopback request answered with a fixed answer of the same size by a Beast server
//     that serves as the test host does, with coroutines on one io_context thread (goal: at
//     most 1.5); a server blocked in its reads is measured beside it for comparison.
// The ratio rows run path and reference alternately in one loop, so both see the same load;
// the program exits non-zero when a ratio misses its goal.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "bench/goals.h"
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
  state.counters["ratio"] = reference > 0 ? path / reference : 0;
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

// A keep-alive HTTP client on a loopback connection. A server that ends the connection with its
// answer (the test host does after 100 answers on one connection) gets a new one, whose cost
// counts in that round trip.
struct Client {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  tcp::endpoint server;
  explicit Client(std::uint16_t port, const std::string& token)
      : server(asio::ip::make_address("127.0.0.1"), port) {
    stream.connect(server);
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
    if (!response.keep_alive()) {
      boost::system::error_code ignored;
      stream.socket().close(ignored);
      buffer.clear();
      stream.connect(server);
    }
    return response.body().size();
  }
};

// A bare Beast server answering every request on one connection with the same fixed answer
// (the test host's status line and header fields, a body of the same size). As the test host
// serves: coroutines on one io_context thread, so a request costs the same wake-ups; or, for
// comparison only, a thread blocked in its reads.
struct BareServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  BareServer(std::string body, bool blocking) {
    if (blocking) {
      thread = std::thread([this, body = std::move(body)] {
        tcp::socket socket(io);
        acceptor.accept(socket);
        beast::flat_buffer buffer;
        for (;;) {
          http::request<http::string_body> request;
          boost::system::error_code ec;
          http::read(socket, buffer, request, ec);
          if (ec) return;
          auto response = answer(body, request.keep_alive());
          http::write(socket, response, ec);
          if (ec) return;
        }
      });
      return;
    }
    asio::co_spawn(io, serve(std::move(body)), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~BareServer() { thread.join(); }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  static http::response<http::string_body> answer(const std::string& body, bool keep_alive) {
    http::response<http::string_body> response(http::status::ok, 11);
    response.set(http::field::content_type, "application/json");
    response.body() = body;
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return response;
  }

  asio::awaitable<void> serve(std::string body) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto response = answer(body, request.keep_alive());
      auto [wec, m] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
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
  BareServer server(body, state.range(0) != 0);
  {
    Client client(server.port(), rig.shell.token);
    for (auto _ : state) benchmark::DoNotOptimize(client.round_trip());
  }
}

// Argument 0: against the asynchronous reference, with the goal; 1: against the blocking one,
// for comparison only.
void BM_TestHostOverBareBeast(benchmark::State& state) {
  const bool blocking = state.range(0) != 0;
  HostRig rig;
  Client host(rig.ui->port(), rig.shell.token);
  const std::string body(host.round_trip(), ' ');
  BareServer server(body, blocking);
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
BENCHMARK(BM_BareBeastFixedAnswer)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TestHostOverBareBeast)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCH_MAIN_REPEATED(
    4,
    bench::bound("invoke of server_endpoint in the desktop shell",
                 bench::counter_of("BM_ServerEndpointOverReference", "ratio"),
                 "getifaddrs and an equal record serialised, alternating in one loop", 1.5, "×"),
    bench::bound("POST /invoke of usb_connection_status through the test host",
                 bench::counter_of("BM_TestHostOverBareBeast/0", "ratio"),
                 "bare Beast server, coroutines on one thread, same answer size, alternating", 1.5, "×"),
    bench::bound("the same", bench::counter_of("BM_TestHostOverBareBeast/1", "ratio"),
                 "bare Beast server blocked in its reads, alternating", bench::kNoGoal, "×"))
