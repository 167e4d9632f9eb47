// One "trackpad.event" message from its text to the trackpad interface through the client
// message dispatcher (token check, parse, type lookup, activity mark, hand-over), beside the
// reference of a bare nlohmann parse of the same text in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/goals.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/state.h"
#include "server_dispatch/dispatcher.h"
#include "support/random.h"
#include "trackpad/trackpad.h"

namespace {

const std::string kMessage =
    R"({"type":"trackpad.event","event":"move","dx":3.25,"dy":-1.5,"fingers":1,"seq":18231,"ts":1765900000123})";

// Counts the events it is given, as the trackpad worker's queue would take them.
struct CountingTrackpad final : trackpad::TrackpadInput {
  std::atomic<std::uint64_t> events{0};
  support::Status handle(const nlohmann::json& message, std::string_view) override {
    benchmark::DoNotOptimize(&message);
    events.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  void release_stream(std::string_view) override {}
};

struct EmptyConfigDir {
  std::filesystem::path path;
  EmptyConfigDir() {
    char dir[] = "/tmp/orbalune-bench-dispatch-XXXXXX";
    if (::mkdtemp(dir) != nullptr) {
      path = dir;
      ::setenv("ORBALUNE_CONFIG_DIR", dir, 1);
    }
  }
  ~EmptyConfigDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

void BM_DispatchTrackpadEvent(benchmark::State& st) {
  EmptyConfigDir config;
  server::CompanionState state = server::make_bare_state(support::new_token());
  auto trackpad = std::make_shared<CountingTrackpad>();
  auto attached = server::attach_features(
      state, {trackpad::feature([trackpad]() -> support::Result<trackpad::TrackpadInputHandle> { return trackpad; })});
  if (!attached) {
    st.SkipWithError(attached.error().c_str());
    return;
  }
  server::RunContext ctx;
  ctx.state = state;
  const std::string token = support::new_token();
  {
    auto model = state.lock_model();
    // A desktop with a few paired devices, the sender among them.
    for (int i = 0; i < 8; ++i) {
      model->devices_by_token[support::new_token()] =
          server::Device{"device-" + std::to_string(i), "Phone", "ios", "2026-01-01T00:00:00.000Z", {}, {}, {}};
    }
    model->devices_by_token[token] = server::Device{"sender", "Phone", "ios", "2026-01-01T00:00:00.000Z", {}, {}, {}};
  }
  boost::asio::io_context runtime;
  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : st) co_await server::handle_client_message(ctx, token, kMessage, false);
      },
      boost::asio::detached);
  runtime.run();
  if (trackpad->events.load() != static_cast<std::uint64_t>(st.iterations())) st.SkipWithError("events were lost");
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DispatchTrackpadEvent);

void BM_BareJsonParseReference(benchmark::State& st) {
  for (auto _ : st) {
    auto value = nlohmann::json::parse(kMessage);
    benchmark::DoNotOptimize(value);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareJsonParseReference);

}  // namespace

BENCH_MAIN(bench::ratio("trackpad.event text → trackpad interface through the dispatcher",
                        bench::time_of("BM_DispatchTrackpadEvent"), "bare nlohmann parse of the same text",
                        bench::time_of("BM_BareJsonParseReference")))
