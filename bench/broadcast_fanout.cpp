// A push fanned out to every session: one send on the text broadcast channel, taken by each of
// 64 receivers, beside the plain reference of a mutex-guarded std::vector<std::string> per
// receiver into which the sender copies the text and from which the receiver takes it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <mutex>
#include <string>
#include <vector>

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

struct CopyQueue {
  std::mutex mutex;
  std::vector<std::string> items;
  std::string last;  // what the receiver took last, held until its next message like a writer would
};

void BM_MutexVectorCopyReference(benchmark::State& state) {
  const std::string text = message(static_cast<std::size_t>(state.range(0)));
  std::vector<CopyQueue> queues(kReceivers);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (auto& q : queues) {
      std::lock_guard l(q.mutex);
      q.items.push_back(text);
    }
    for (auto& q : queues) {
      std::lock_guard l(q.mutex);
      q.last = std::move(q.items.back());
      q.items.pop_back();
      bytes += q.last.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kReceivers);
}

}  // namespace

BENCHMARK(BM_BroadcastChannelFanout)->Arg(256)->Arg(4096)->Arg(16384);
BENCHMARK(BM_MutexVectorCopyReference)->Arg(256)->Arg(4096)->Arg(16384);
