// Clipboard sharing, beside its 180 ms poll period:
//   - ClipboardBridge::apply_remote from the call until the text is on the pasteboard and the
//     update broadcast (p50 and p99 in ms, and as fractions of the period);
//   - the clipboard thread's CPU time of one idle poll cycle (consent on, nothing new copied), as a
//     fraction of the period, beside a thread that only waits out the period as often.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/goals.h"
#include "clipboard/clipboard_bridge.h"
#include "platform/sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPeriodMs = static_cast<double>(clipboard::kPollPeriod.count());

// The CPU time of this process's thread with the given (kernel) name so far, in ms, from its
// scheduler statistics (exact, unlike the tick-based counters); -1 when there is none.
double thread_cpu_ms(std::string_view name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (!std::getline(comm, text) || text != name) continue;
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) return ns / 1e6;
  }
  return -1;
}

void report_cycles(benchmark::State& st, double used_ms, int cycles) {
  st.counters["cpu_ms_per_cycle"] = used_ms / cycles;
  st.counters["cpu_of_period"] = used_ms / cycles / kPeriodMs;
}

// A bridge with consent on, on a fresh simulated pasteboard; null (the benchmark skipped)
// when it cannot start.
clipboard::ClipboardBridgeHandle started_bridge(benchmark::State& st, const clipboard::Broadcaster& tx) {
  auto bridge = clipboard::start(tx);
  if (!bridge) {
    st.SkipWithError("no bridge");
    return nullptr;
  }
  (*bridge)->set_enabled(true);
  return *bridge;
}

void BM_ApplyRemoteRoundTrip(benchmark::State& st) {
  platform::sim_reset();
  auto [tx, rx] = support::Broadcast<std::string>::channel(128);
  auto bridge = started_bridge(st, tx);
  if (!bridge) return;
  std::vector<double> samples;
  std::uint64_t n = 0;
  for (auto _ : st) {
    const std::string text = "text " + std::to_string(++n);
    auto t0 = Clock::now();
    if (!bridge->apply_remote("bench-clip-id", text, "android")) st.SkipWithError("refused");
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    while (rx.try_recv()) {
    }
  }
  std::sort(samples.begin(), samples.end());
  const double p50 = samples[samples.size() / 2];
  const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  st.counters["p50_ms"] = p50;
  st.counters["p99_ms"] = p99;
  st.counters["p50_of_period"] = p50 / kPeriodMs;
  st.counters["p99_of_period"] = p99 / kPeriodMs;
}
BENCHMARK(BM_ApplyRemoteRoundTrip)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_IdlePollCycleCpu(benchmark::State& st) {
  platform::sim_reset();
  platform::sim_set("pasteboardText", "unchanged");
  auto [tx, rx] = support::Broadcast<std::string>::channel(128);
  auto bridge = started_bridge(st, tx);
  if (!bridge) return;
  std::this_thread::sleep_for(clipboard::kPollPeriod * 2);  // the first poll shares the text
  constexpr int kCycles = 30;
  double used = 0;
  for (auto _ : st) {
    const double before = thread_cpu_ms("Orbalune-Clipbo");
    std::this_thread::sleep_for(clipboard::kPollPeriod * kCycles);
    used = thread_cpu_ms("Orbalune-Clipbo") - before;
  }
  report_cycles(st, used, kCycles);
}
BENCHMARK(BM_IdlePollCycleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// The reference: a thread that only waits out the same period on a condition variable, as
// often, measured the same way.
void BM_BareWaitCycleCpu(benchmark::State& st) {
  constexpr int kCycles = 30;
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  double used = 0;
  for (auto _ : st) {
    std::thread waiter([&] {
      ::pthread_setname_np(::pthread_self(), "bare-waiter");
      const double before = thread_cpu_ms("bare-waiter");
      std::unique_lock l(m);
      for (int i = 0; i < kCycles && !stop; ++i) cv.wait_for(l, clipboard::kPollPeriod, [&] { return stop; });
      used = thread_cpu_ms("bare-waiter") - before;
    });
    waiter.join();
  }
  report_cycles(st, used, kCycles);
}
BENCHMARK(BM_BareWaitCycleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_MAIN_REPEATED(3,
    bench::bound("a device's text → pasteboard and update broadcast, p50", bench::counter_of("BM_ApplyRemoteRoundTrip", "p50_of_period"),
                 "the 180 ms poll period"),
    bench::bound("the same, p99", bench::counter_of("BM_ApplyRemoteRoundTrip", "p99_of_period"), "the 180 ms poll period"),
    bench::ratio("CPU of one idle poll cycle", bench::counter_of("BM_IdlePollCycleCpu", "cpu_ms_per_cycle"),
                 "a thread that only waits out the period", bench::counter_of("BM_BareWaitCycleCpu", "cpu_ms_per_cycle")))
