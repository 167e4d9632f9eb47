// The cable writer's queue under a burst: screen video (a keyframe every 60 frames), cursor
// positions and images, and JSON texts, pushed three times as fast as the link drains them.
// The reference is a plain std::deque given the same pushes (each payload copied in) and the
// same takes, in the same run: it keeps every payload, where the queue drops superseded video
// and cursor payloads by design, so the two do the same copies in and the reference moves more
// out. Both figures are per burst; the queue's counters say how many payloads reached the wire
// and whether the order rules held. There is no goal: the ratio is shown so a change shows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bench/goals.h"
#include "cable_transport/usb_outgoing_queue.h"
#include "media_transport/media_transport.h"

namespace {

using cable_transport::Payload;
namespace mt = media_transport;

constexpr std::size_t kBurstFrames = 600;  // ten seconds of a 60 Hz second screen
constexpr std::size_t kPushesPerWrite = 3;

std::vector<Payload> burst() {
  std::vector<Payload> out;
  const std::vector<std::uint8_t> picture(8 * 1024, 0x5A);
  const std::vector<std::uint8_t> cursor_picture(4 * 1024, 0x11);
  for (std::uint32_t i = 0; i < kBurstFrames; ++i) {
    out.push_back(mt::MediaPacket::encode(mt::MediaPacket::screen_video(i % 60 == 0, i, 0, picture)));
    out.push_back(mt::MediaPacket::encode(mt::MediaPacket::cursor(mt::kSubKindCursorPosition, i, 0, {1, 2, 3, 4, 5, 6, 7, 8})));
    if (i % 10 == 0) out.push_back(mt::MediaPacket::encode(mt::MediaPacket::cursor(mt::kSubKindCursorImage, i, 0, cursor_picture)));
    if (i % 3 == 0) {
      const std::string text = R"({"type":"state.patch","state":{"music":{"position":)" + std::to_string(i) + "}}}";
      out.emplace_back(text.begin(), text.end());
    }
  }
  return out;
}

// Pushes every payload, writing (taking) the front after every third push, then drains.
template <class Push>
std::vector<Payload> run_burst(const std::vector<Payload>& items, std::deque<Payload>& queue, Push push) {
  std::vector<Payload> written;
  written.reserve(items.size());
  std::size_t pushed = 0;
  for (const auto& item : items) {
    push(queue, item);
    if (++pushed % kPushesPerWrite == 0 && !queue.empty()) {
      written.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
  while (!queue.empty()) {
    written.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return written;
}

bool is_kind(const Payload& p, std::uint8_t kind) { return p.size() >= mt::kHeaderSize && mt::has_magic(p) && p[4] == kind; }
std::uint32_t sequence(const Payload& p) {
  return (std::uint32_t{p[12]} << 24) | (std::uint32_t{p[13]} << 16) | (std::uint32_t{p[14]} << 8) | p[15];
}

// Screen video and JSON keep their relative order; the cursor never goes backwards.
bool order_kept(const std::vector<Payload>& written) {
  std::int64_t last_video = -1, last_cursor = -1;
  std::string last_json;
  std::int64_t last_position = -1;
  for (const auto& p : written) {
    if (is_kind(p, mt::kKindScreenVideo)) {
      if (static_cast<std::int64_t>(sequence(p)) <= last_video) return false;
      last_video = sequence(p);
    } else if (is_kind(p, mt::kKindCursor)) {
      if (p[5] == mt::kSubKindCursorPosition) {
        if (static_cast<std::int64_t>(sequence(p)) <= last_cursor) return false;
        last_cursor = sequence(p);
      }
    } else {
      const std::string text(p.begin(), p.end());
      const auto at = text.find("\"position\":");
      const auto value = std::stoll(text.substr(at + 11));
      if (value <= last_position) return false;
      last_position = value;
    }
  }
  return true;
}


std::vector<Payload> written_by_queue(const std::vector<Payload>& items) {
  std::deque<Payload> queue;
  return run_burst(items, queue, [](std::deque<Payload>& q, const Payload& p) { cable_transport::enqueue_realtime_outgoing(q, p); });
}

void BM_PlainDequeSamePushes(benchmark::State& state) {
  const auto items = burst();
  for (auto _ : state) {
    std::deque<Payload> queue;
    auto written = run_burst(items, queue, [](std::deque<Payload>& q, const Payload& p) { q.push_back(p); });
    benchmark::DoNotOptimize(written.data());
  }
  state.counters["written_per_burst"] = static_cast<double>(items.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items.size()));
}

void BM_WriterQueueBurst(benchmark::State& state) {
  const auto items = burst();
  const auto kept = written_by_queue(items);
  state.counters["written_per_burst"] = static_cast<double>(kept.size());
  state.counters["order_kept"] = order_kept(kept) ? 1 : 0;
  for (auto _ : state) {
    std::deque<Payload> queue;
    auto written = run_burst(items, queue, [](std::deque<Payload>& q, const Payload& p) {
      cable_transport::enqueue_realtime_outgoing(q, p);
    });
    benchmark::DoNotOptimize(written.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kept.size()));
}

BENCHMARK(BM_PlainDequeSamePushes);
BENCHMARK(BM_WriterQueueBurst);

}  // namespace

BENCH_MAIN(bench::ratio("the cable writer's queue, one burst pushed 3× as fast as it drains",
                        bench::time_of("BM_WriterQueueBurst"), "plain deque, the same pushes and takes, nothing dropped",
                        bench::time_of("BM_PlainDequeSamePushes")))
