// The cost the linked computers' feature adds to every push a phone gets: each session writer
// asks the feature's is_pointer_message of every push before it forwards it, so a push that is
// no pointer message must be refused without a JSON parse. A 1 KB "state.patch" is broadcast to
// 32 live WebSocket sessions on loopback, with the feature installed (and connections in the
// computer-control slot) and, as the reference in the same run, without it; the figure is the
// time until the last of the 32 clients has read the push. Goal: at most 1.05 times the
// reference. The program exits non-zero when the ratio misses it.
#include <benchmark/benchmark.h>

#include "bench/goals.h"

#include <cstdio>
#include <cstdlib>

#include "bench/ws_bench_common.h"
#include "computer_control/sessions.h"

namespace {

using namespace ws_bench;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 32;
constexpr std::size_t kPushBytes = 1024;
constexpr double kGoal = 1.05;

double fan_out(benchmark::State& st, bool with_feature) {
  Arrivals arrivals;
  server::FeatureList features;
  if (with_feature) features.push_back(computer_control::feature());
  CompanionUnderTest companion(kSessions, kCompanionThreads, std::move(features));
  std::shared_ptr<computer_control::ComputerConnections> connections;
  boost::asio::io_context sessions_io;
  if (with_feature) {
    connections = computer_control::make_computer_connections(
        computer_control::ComputerLinkStore::load_from(std::nullopt),
        computer_control::ComputerLayoutStore::load_from(std::nullopt), sessions_io.get_executor(),
        computer_control::no_input_services(), [] {
          computer_control::ConnectionsOptions options;
          options.own_id = "bench-desktop-id-0000";
          return options;
        }());
    computer_control::attach_computer_control(companion.state, connections);
  }
  Threads client_threads(2);
  std::vector<std::shared_ptr<CountingClient>> clients;
  for (const auto& token : companion.tokens) {
    clients.push_back(std::make_shared<CountingClient>(client_threads.io, companion.port, "/ws?token=" + token, arrivals));
    clients.back()->start();
  }
  constexpr std::uint64_t kConnectMessages = kSessions + kSessions * (kSessions - 1) / 2;
  if (!arrivals.wait_for_total(kConnectMessages, std::chrono::seconds(10))) arrivals.wait_for_total(kSessions);
  const auto value = nlohmann::json::parse(push_text(kPushBytes));
  std::uint64_t expected = arrivals.count();
  const auto start = Clock::now();
  for (auto _ : st) {
    server::broadcast(companion.state, value);
    expected += kSessions;
    arrivals.wait_for_total(expected);
  }
  const double us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(st.iterations());
  for (auto& c : clients) c->close();
  if (connections) connections->stop();
  return us;
}

void BM_StatePatchTo32SessionsWithout(benchmark::State& st) { fan_out(st, false); }

void BM_StatePatchTo32SessionsWithComputerSessions(benchmark::State& st) {
  fan_out(st, true);
}

BENCHMARK(BM_StatePatchTo32SessionsWithout)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_StatePatchTo32SessionsWithComputerSessions)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace

BENCH_MAIN(bench::ratio("1 KB state.patch to 32 sessions, with the computer sessions' feature",
                        bench::time_of("BM_StatePatchTo32SessionsWithComputerSessions"),
                        "the same without the feature", bench::time_of("BM_StatePatchTo32SessionsWithout"), kGoal))
