// The layout on the pointer path, each beside a reference measured in the same run, in
// alternating batches of the same inputs:
//   - handoff_on_monitors per pointer event with 3 monitors and 5 placements, beside a bare
//     point-in-rectangle test over the same monitors: an interior move (no crossing) at most
//     10 times, an edge crossing at most 50 times;
//   - InputTopologyCache::local_input_topology on a cache hit (16 monitors) at most 2 times a
//     bare copy of the same topology;
//   - ComputerLayoutStore::get (5 placements) at most 2 times a bare copy of the same layout.
// Each benchmark reports its ratio as the counter "ratio"; the goals are checked on it.
#include <benchmark/benchmark.h>

#include "bench/goals.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "computer_control/display_topology.h"
#include "computer_control/layout.h"
#include "computer_control/layout_store.h"
#include "platform/sim.h"

namespace {

using namespace computer_control;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;

// Runs `path` and `reference` (each one batch) in turn, the first of them alternating, and
// reports the ratio of their total times.
template <class Path, class Reference>
void compare(benchmark::State& state, Path path, Reference reference) {
  double path_time = 0, reference_time = 0;
  bool path_first = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (path_first)
      path();
    else
      reference();
    const auto t1 = Clock::now();
    if (path_first)
      reference();
    else
      path();
    const auto t2 = Clock::now();
    const double first = std::chrono::duration<double>(t1 - t0).count();
    const double second = std::chrono::duration<double>(t2 - t1).count();
    path_time += path_first ? first : second;
    reference_time += path_first ? second : first;
    path_first = !path_first;
  }
  const double ratio = reference_time > 0 ? path_time / reference_time : 0;
  state.counters["ratio"] = ratio;
  state.counters["path_ns"] = path_time / static_cast<double>(state.iterations()) / kBatch * 1e9;
  state.counters["reference_ns"] = reference_time / static_cast<double>(state.iterations()) / kBatch * 1e9;
}

std::string desktop_id(char c) { return std::string(32, c); }

// Five placements around this computer, ids as long as real desktop ids.
ComputerLayout five_placements() {
  ComputerLayout layout;
  const char ids[] = {'b', 'c', 'd', 'e', 'f'};
  for (char c : ids)
    (void)layout.add_nearby(ComputerPlacement{desktop_id(c), "Computer " + std::string(1, c), 0, 0, 1, 1, true});
  return layout;
}

// Three monitors side by side in a 5120 x 1440 desktop.
DisplayTopology three_monitors() {
  return DisplayTopology{5120,
                         1440,
                         {DisplayMonitor{1, "built-in", true, 0, 0, 1920, 1080, 3840, 2160},
                          DisplayMonitor{2, "external", false, 1920, 0, 2560, 1440, 2560, 1440},
                          DisplayMonitor{3, "external", false, 4480, 0, 640, 1080, 640, 1080}},
                         true};
}

// The bare reference: which monitor holds the point.
int monitor_at(const DisplayTopology& t, double x, double y) {
  const double px = x * t.width, py = y * t.height;
  for (std::size_t i = 0; i < t.monitors.size(); ++i) {
    const auto& m = t.monitors[i];
    if (m.x <= px && px < m.x + m.width && m.y <= py && py < m.y + m.height) return static_cast<int>(i);
  }
  return -1;
}

struct Event {
  double x, y, dx, dy;
};

void BM_HandoffInteriorMove(benchmark::State& state) {
  const auto layout = five_placements();
  const auto topology = three_monitors();
  std::vector<Event> events;
  for (int i = 0; i < kBatch; ++i)
    events.push_back({0.1 + 0.8 * (i % 97) / 97.0, 0.1 + 0.5 * (i % 89) / 89.0, 0.0004, -0.0003});
  compare(
      state,
      [&] {
        for (const auto& e : events)
          benchmark::DoNotOptimize(layout.handoff_on_monitors(std::nullopt, &topology, e.x, e.y, e.dx, e.dy));
      },
      [&] {
        for (const auto& e : events) benchmark::DoNotOptimize(monitor_at(topology, e.x + e.dx, e.y + e.dy));
      });
}

void BM_HandoffEdgeCrossing(benchmark::State& state) {
  const auto layout = five_placements();
  const auto topology = three_monitors();
  std::vector<Event> events;
  // Leaving the right-most monitor to the right, at heights along its edge.
  for (int i = 0; i < kBatch; ++i) events.push_back({5118.0 / 5120, 0.05 + 0.65 * (i % 89) / 89.0, 0.001, 0});
  if (!layout.handoff_on_monitors(std::nullopt, &topology, events[0].x, events[0].y, events[0].dx, 0)) {
    state.SkipWithError("the crossing hands off to nobody");
    return;
  }
  compare(
      state,
      [&] {
        for (const auto& e : events)
          benchmark::DoNotOptimize(layout.handoff_on_monitors(std::nullopt, &topology, e.x, e.y, e.dx, e.dy));
      },
      [&] {
        for (const auto& e : events) benchmark::DoNotOptimize(monitor_at(topology, e.x + e.dx, e.y + e.dy));
      });
}

void BM_InputTopologyCacheHit(benchmark::State& state) {
  nlohmann::json displays = nlohmann::json::array();
  for (int i = 0; i < 16; ++i)
    displays.push_back({{"id", 1 + i}, {"x", 1920 * i}, {"y", 0}, {"width", 1920}, {"height", 1080}});
  platform::sim_reset({{"displays", displays}});
  InputTopologyCache cache;
  const DisplayTopology same = cache.local_input_topology();
  if (same.monitors.size() != 16) {
    state.SkipWithError("the simulated displays did not give 16 monitors");
    return;
  }
  // Runs of a few microseconds stay well within the 500 ms the cache keeps a topology.
  compare(
      state,
      [&] {
        for (int i = 0; i < kBatch / 10; ++i) benchmark::DoNotOptimize(cache.local_input_topology());
      },
      [&] {
        for (int i = 0; i < kBatch / 10; ++i) {
          DisplayTopology copy = same;
          benchmark::DoNotOptimize(copy);
        }
      });
  platform::sim_reset();
}

void BM_LayoutStoreGet(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "orbalune-layout-bench";
  std::filesystem::remove_all(dir);
  const auto store = ComputerLayoutStore::load_from(dir / kLayoutFile);
  const auto layout = five_placements();
  if (layout.computers.size() != 5 || !store.save(layout)) {
    state.SkipWithError("the layout could not be saved");
    return;
  }
  compare(
      state,
      [&] {
        for (int i = 0; i < kBatch / 10; ++i) benchmark::DoNotOptimize(store.get());
      },
      [&] {
        for (int i = 0; i < kBatch / 10; ++i) {
          ComputerLayout copy = layout;
          benchmark::DoNotOptimize(copy);
        }
      });
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_HandoffInteriorMove);
BENCHMARK(BM_HandoffEdgeCrossing);
BENCHMARK(BM_InputTopologyCacheHit);
BENCHMARK(BM_LayoutStoreGet);

}  // namespace

BENCH_MAIN(
    bench::bound("handoff_on_monitors, interior move (3 monitors, 5 placements)",
                 bench::counter_of("BM_HandoffInteriorMove", "ratio"), "bare point-in-rectangle test", 10, "×"),
    bench::bound("handoff_on_monitors, edge crossing", bench::counter_of("BM_HandoffEdgeCrossing", "ratio"),
                 "bare point-in-rectangle test", 50, "×"),
    bench::bound("local_input_topology, cache hit (16 monitors)",
                 bench::counter_of("BM_InputTopologyCacheHit", "ratio"), "bare copy", 2, "×"),
    bench::bound("ComputerLayoutStore::get (5 placements)", bench::counter_of("BM_LayoutStoreGet", "ratio"),
                 "bare copy", 2, "×"))
