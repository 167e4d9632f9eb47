// A push fanned out to every session: one send on the text broadcast channel, taken by each of
// 64 receivers, beside the plain reference doing the same work by hand: the text copied once
// into one shared buffer, a pointer to it pushed to a mutex-guarded queue per receiver, and
// taken from there by each receiver.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/goals.h"
#include "server/state.h"

namespace {

constexpr int kReceivers = 64;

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
  for (auto _ : state) {
    auto sent = tx.send(text);
    benchmark::DoNotOptimize(sent);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      last[i] = receivers[i].try_recv().item;  // held until the next message, like a writer would
      bytes += last[i]->size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kReceivers);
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
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kReceivers);
}

}  // namespace

BENCHMARK(BM_SharedBufferReference)->Arg(256)->Arg(4096)->Arg(16384);
BENCHMARK(BM_BroadcastChannelFanout)->Arg(256)->Arg(4096)->Arg(16384);

BENCH_MAIN(
    bench::ratio("a 256-byte push fanned out to 64 receivers on the broadcast channel",
                 bench::time_of("BM_BroadcastChannelFanout/256"), "shared buffer and a mutex-guarded queue per receiver",
                 bench::time_of("BM_SharedBufferReference/256")),
    bench::ratio("a 4096-byte push fanned out to 64 receivers on the broadcast channel",
                 bench::time_of("BM_BroadcastChannelFanout/4096"), "shared buffer and a mutex-guarded queue per receiver",
                 bench::time_of("BM_SharedBufferReference/4096")),
    bench::ratio("a 16384-byte push fanned out to 64 receivers on the broadcast channel",
                 bench::time_of("BM_BroadcastChannelFanout/16384"), "shared buffer and a mutex-guarded queue per receiver",
                 bench::time_of("BM_SharedBufferReference/16384")))
