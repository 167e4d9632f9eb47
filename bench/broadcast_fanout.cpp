// A push fanned out to every session: one send on the text broadcast channel, taken by each of
// 64 receivers, beside the plain reference doing the same work by hand: the text copied once
// into one shared buffer, a pointer to it pushed to a mutex-guarded queue per receiver, and
// taken from there by each receiver. The counter "x_shared_buffer" is the channel's time per
// message divided by the reference's for the same size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/state.h"

namespace {

constexpr int kReceivers = 64;
using Clock = std::chrono::steady_clock;
std::map<std::int64_t, double> g_reference_ns;  // per message size, set by the reference

double ns_per_iteration(Clock::time_point start, const benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
}

// glibc hands memory above its trim threshold back to the system after every round of 64
// frees and faults it in again on the next round, which would make both figures measure page
// faults rather than the fan-out. Keep freed memory for reuse in this process.
[[maybe_unused]] const bool kAllocatorTuned = [] {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  return true;
}();

std::string message(std::size_t size) {
  std::string m = R"({"state":{"music":{"title":")";
  m.append(size > m.size() + 3 ? size - m.size() - 3 : 0, 'x');
  m += R"("}})";
  return m;
}

void BM_BroadcastChannelFanout(benchmark::State& state) {
  const std::string text = message(static_cast<std::size_t>(state.range(0)));
  auto [tx, first] = server::TextChannel::channel(server::kTextChannelCapacity);
  std::vector<server::TextChannel::Receiver> receivers;
  receivers.push_back(std::move(first));
  while (receivers.size() < kReceivers) receivers.push_back(tx.subscribe());
  std::vector<server::TextChannel::Item> last(receivers.size());
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto sent = tx.send(text);
    benchmark::DoNotOptimize(sent);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      last[i] = receivers[i].try_recv().item;  // held until the next message, like a writer would
      bytes += last[i]->size();
    }
  }
  const double ns = ns_per_iteration(start, state);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kReceivers);
  if (auto it = g_reference_ns.find(state.range(0)); it != g_reference_ns.end()) state.counters["x_shared_buffer"] = ns / it->second;
}

using Shared = std::shared_ptr<const std::string>;
struct SharedQueue {
  std::mutex mutex;
  std::vector<Shared> items;
  Shared last;  // what the receiver took last, held until its next message like a writer would
};

void BM_SharedBufferReference(benchmark::State& state) {
  const std::string text = message(static_cast<std::size_t>(state.range(0)));
  std::vector<SharedQueue> queues(kReceivers);
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto shared = std::make_shared<const std::string>(text);
    for (auto& q : queues) {
      std::lock_guard l(q.mutex);
      q.items.push_back(shared);
    }
    shared.reset();
    for (auto& q : queues) {
      std::lock_guard l(q.mutex);
      q.last = std::move(q.items.back());
      q.items.pop_back();
      bytes += q.last->size();
    }
  }
  g_reference_ns[state.range(0)] = ns_per_iteration(start, state);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kReceivers);
}

}  // namespace

// The reference runs first so that the channel's ratio uses this run's figures.
BENCHMARK(BM_SharedBufferReference)->Arg(256)->Arg(4096)->Arg(16384);
BENCHMARK(BM_BroadcastChannelFanout)->Arg(256)->Arg(4096)->Arg(16384);
