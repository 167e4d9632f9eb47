// The first tap's callback of input capture, per event, beside a bare handoff_on_monitors on the
// same inputs (3 monitors, 5 placements), each event timed on its own and compared by the p50:
//   - a local plain move (the pointer on this Mac, no crossing): at most 5 times the reference;
//   - a remote motion (the pointer on a linked computer, moves ~1 µs apart, so most fall within
//     the 4 ms between pointer messages): at most 10 times the reference;
//   - a remote motion whose pointer message is due, with the session's queue full (the push
//     fails at once and the pointer comes home) beside the same with room in the queue: at most
//     1.1 times.
// The capture runs as the program runs it: started, with its thread and taps on the simulated
// seat, over real connections whose session queue the benchmark reads.
#include <benchmark/benchmark.h>

#include "bench/goals.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "computer_capture/computer_capture.h"
#include "computer_control/connections_impl.h"
#include "computer_control/display_topology.h"
#include "computer_control/layout.h"
#include "computer_control/layout_store.h"
#include "platform/cg.h"
#include "platform/sim.h"
#include "support/clock.h"

namespace {

using namespace computer_control;
using computer_capture::ComputerCapture;
using computer_capture::TapAnswer;
using Steady = std::chrono::steady_clock;
namespace cg = platform::cg;

constexpr int kEvents = 200;

std::string id_of(char c) { return std::string(32, c); }

// Three monitors side by side in a 5120 x 1440 desktop, as the simulated displays.
nlohmann::json three_displays() {
  return nlohmann::json::array({
      {{"id", 1}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"builtin", true}, {"main", true}},
      {{"id", 2}, {"x", 1920}, {"y", 0}, {"width", 2560}, {"height", 1440}},
      {{"id", 3}, {"x", 4480}, {"y", 0}, {"width", 640}, {"height", 1080}},
  });
}

ComputerLayout five_placements() {
  ComputerLayout layout;
  for (char c : {'b', 'c', 'd', 'e', 'f'})
    (void)layout.add_nearby(ComputerPlacement{id_of(c), "Computer " + std::string(1, c), 0, 0, 1, 1, true});
  return layout;
}

DisplayTopology peer_topology() {
  return DisplayTopology{1920, 1080, {DisplayMonitor{1, "built-in", true, 0, 0, 1920, 1080, 3840, 2160}}, true};
}

cg::Event move(double x, double y, std::int64_t dx, std::int64_t dy) {
  cg::Event e;
  e.type = cg::EventType::MouseMoved;
  e.location = {x, y};
  cg::set_integer_field(e, cg::EventField::MouseEventDeltaX, dx);
  cg::set_integer_field(e, cg::EventField::MouseEventDeltaY, dy);
  return e;
}

// A clock the benchmark steps, for the remote motions whose message is due.
class SteppedClock final : public support::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return now; }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// This computer with five linked computers placed around it, every one connected through a
// session whose queue is read here, and the capture started.
struct Rig {
  Rig() {
    platform::sim_reset({{"displays", three_displays()}});
    dir = std::filesystem::temp_directory_path() / ("orbalune-capture-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "computer-layout.json") << layout_file_text(five_placements());
    layout_store = ComputerLayoutStore::load_from(dir / "computer-layout.json");
    ConnectionsOptions options;
    options.own_id = id_of('a');
    options.hostname = [] { return std::string("This Mac"); };
    options.local_topology = [] { return local_display_topology(); };
    connections = std::make_shared<Connections>(ComputerLinkStore::load_from(std::nullopt), layout_store,
                                                io.get_executor(), no_input_services(), options);
    for (char c : {'b', 'c', 'd', 'e', 'f'}) {
      ComputerSession s;
      s.queue = std::make_shared<TextQueue>(io.get_executor());
      s.connected = std::make_shared<std::atomic<bool>>(true);
      s.topology = std::make_shared<TopologyCell>();
      s.topology->topology = peer_topology();
      connections->adopt_session(id_of(c), s);
      queues[c] = s.queue;
    }
    computer_capture::CaptureOptions o;
    o.layouts = layout_store;
    o.connections = connections;
    o.topology = topology;
    o.input_ready = [] { return true; };
    o.trusted = [] { return true; };
    o.own_id = id_of('a');
    capture = std::make_unique<ComputerCapture>(std::move(o));
    ok = capture->start().has_value();
  }
  ~Rig() {
    capture.reset();
    connections->stop();
    std::filesystem::remove_all(dir);
    platform::sim_reset();
  }

  TapAnswer event(const cg::Event& e) { return capture->handle_macos_event(static_cast<std::uint32_t>(e.type), e); }
  // The pointer onto the computer right of the right-most monitor.
  bool cross() {
    (void)event(move(5119, 500, 10, 0));
    return capture->status().active_computer_id.has_value();
  }

  std::filesystem::path dir;
  boost::asio::io_context io;
  ComputerLayoutStore layout_store = ComputerLayoutStore::load_from(std::nullopt);
  std::shared_ptr<Connections> connections;
  std::shared_ptr<InputTopologyCache> topology = std::make_shared<InputTopologyCache>();
  std::map<char, std::shared_ptr<TextQueue>> queues;
  std::unique_ptr<ComputerCapture> capture;
  bool ok = false;
};

double p50(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

template <class F>
double timed(F&& f) {
  const auto t0 = Steady::now();
  f();
  return std::chrono::duration<double, std::nano>(Steady::now() - t0).count();
}

// Local: interior plain moves over the three monitors.
std::vector<cg::Event> interior_moves() {
  std::vector<cg::Event> out;
  for (int i = 0; i < kEvents; ++i)
    out.push_back(move(100 + 4900.0 * (i % 97) / 97.0, 100 + 800.0 * (i % 89) / 89.0, (i % 2) ? 3 : -3, 2));
  return out;
}

void reference_events(benchmark::State&, const ComputerLayout& layout, const DisplayTopology& t,
                      const std::vector<cg::Event>& events, std::vector<double>& out, bool remote) {
  for (const auto& e : events) {
    const double x = remote ? 0.5 : e.location.x / t.width, y = remote ? 0.5 : e.location.y / t.height;
    const double dx = static_cast<double>(cg::integer_field(e, cg::EventField::MouseEventDeltaX)) / t.width;
    const double dy = static_cast<double>(cg::integer_field(e, cg::EventField::MouseEventDeltaY)) / t.height;
    out.push_back(timed([&] {
      benchmark::DoNotOptimize(layout.handoff_on_monitors(std::nullopt, &t, x, y, dx, dy));
    }));
  }
}

void BM_TapLocalPlainMove(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) return state.SkipWithError("the capture did not start");
  const auto layout = rig.layout_store.get();
  const auto topology = rig.topology->local_input_topology();
  const auto events = interior_moves();
  std::vector<double> path, reference;
  for (auto _ : state) {
    for (const auto& e : events)
      path.push_back(timed([&] { benchmark::DoNotOptimize(rig.event(e)); }));
    reference_events(state, layout, topology, events, reference, false);
  }
  if (rig.capture->status().active_computer_id) return state.SkipWithError("an interior move crossed");
  const double path_p50 = p50(path), reference_p50 = p50(reference);
  state.counters["ratio"] = path_p50 / reference_p50;
  state.counters["path_p50_ns"] = path_p50;
  state.counters["reference_p50_ns"] = reference_p50;
}

// Remote: small moves back and forth on the linked computer, no crossing.
void BM_TapRemoteMotion(benchmark::State& state) {
  Rig rig;
  if (!rig.ok || !rig.cross()) return state.SkipWithError("the pointer did not cross");
  const auto layout = rig.layout_store.get();
  const auto topology = rig.topology->local_input_topology();
  std::vector<cg::Event> events;
  for (int i = 0; i < kEvents; ++i) events.push_back(move(5117, 500, (i % 2) ? 3 : -3, (i % 3) - 1));
  std::vector<double> path, reference;
  for (auto _ : state) {
    for (const auto& e : events)
      path.push_back(timed([&] { benchmark::DoNotOptimize(rig.event(e)); }));
    reference_events(state, layout, topology, events, reference, true);
    rig.queues['b']->drain();
  }
  if (!rig.capture->status().active_computer_id) return state.SkipWithError("the pointer came home");
  const double path_p50 = p50(path), reference_p50 = p50(reference);
  state.counters["ratio"] = path_p50 / reference_p50;
  state.counters["path_p50_ns"] = path_p50;
  state.counters["reference_p50_ns"] = reference_p50;
}

// Remote motions whose pointer message is due (the clock steps 4 ms per event); `full` keeps the
// session's queue full, so each push fails and the pointer comes home, and is put back on the
// linked computer between the timed events.
void remote_due(benchmark::State& state, bool full) {
  Rig rig;
  auto clock = std::make_shared<SteppedClock>();
  support::set_clock(clock);
  if (!rig.ok || !rig.cross()) {
    support::set_clock(nullptr);
    return state.SkipWithError("the pointer did not cross");
  }
  auto& queue = *rig.queues['b'];
  auto fill = [&] {
    while (queue.try_push("{\"type\":\"computer.pointer\",\"x\":0.5,\"y\":0.5}")) {
    }
  };
  std::vector<double> path;
  bool lost = false;
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      if (full) {
        // Back onto the linked computer: one slot for the entry, then full again.
        if (!rig.capture->status().active_computer_id) {
          (void)queue.try_pop();
          rig.capture->restore_local();
          (void)rig.event(move(4700, 500, 1, 0));  // 24 points inside: no longer suspended
          if (!rig.cross()) lost = true;
        }
        fill();
      } else {
        queue.drain();
      }
      clock->now += std::chrono::milliseconds(4);
      const auto e = move(5117, 500, (i % 2) ? 3 : -3, 0);
      path.push_back(timed([&] { benchmark::DoNotOptimize(rig.event(e)); }));
    }
  }
  support::set_clock(nullptr);
  if (lost) return state.SkipWithError("the pointer could not be put back");
  state.counters["p50_ns"] = p50(path);
}

// What a local plain move is made of, each on its own, p50 in ns: the desktop's bounds from
// the display list, the cached input topology, the layout and the takeover check; and what a
// remote motion adds: the park warp and the peer's topology.
void BM_LocalMoveParts(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) return state.SkipWithError("the capture did not start");
  std::vector<double> bounds, topology, layout, takeover, warp, peer;
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      bounds.push_back(timed([&] { benchmark::DoNotOptimize(desktop_bounds()); }));
      topology.push_back(timed([&] { benchmark::DoNotOptimize(rig.topology->shared_input_topology()); }));
      layout.push_back(timed([&] { benchmark::DoNotOptimize(rig.layout_store.shared_layout()); }));
      takeover.push_back(timed([&] { benchmark::DoNotOptimize(rig.connections->announce_local_activity()); }));
      warp.push_back(timed([&] { benchmark::DoNotOptimize(cg::warp_mouse_cursor_position({2000, 500})); }));
      peer.push_back(timed([&] { benchmark::DoNotOptimize(rig.connections->display_topology(id_of('b'))); }));
    }
  }
  state.counters["desktop_bounds_ns"] = p50(bounds);
  state.counters["input_topology_ns"] = p50(topology);
  state.counters["layout_get_ns"] = p50(layout);
  state.counters["takeover_check_ns"] = p50(takeover);
  // And of a remote motion: the park warp and the peer's topology.
  state.counters["warp_ns"] = p50(warp);
  state.counters["peer_topology_ns"] = p50(peer);
}

void BM_TapRemoteMotionDueWithRoom(benchmark::State& state) { remote_due(state, false); }
void BM_TapRemoteMotionDueQueueFull(benchmark::State& state) { remote_due(state, true); }

}  // namespace

BENCHMARK(BM_TapLocalPlainMove)->Iterations(20)->UseRealTime();
BENCHMARK(BM_TapRemoteMotion)->Iterations(20)->UseRealTime();
BENCHMARK(BM_LocalMoveParts)->Iterations(20)->UseRealTime();
BENCHMARK(BM_TapRemoteMotionDueWithRoom)->Iterations(20)->UseRealTime();
BENCHMARK(BM_TapRemoteMotionDueQueueFull)->Iterations(20)->UseRealTime();

BENCH_MAIN(
    bench::bound("tap callback, local plain move (3 monitors, 5 placements), p50",
                 bench::counter_of("BM_TapLocalPlainMove", "ratio"), "bare handoff_on_monitors on the same inputs, p50",
                 5, "×"),
    bench::bound("tap callback, remote motion, p50", bench::counter_of("BM_TapRemoteMotion", "ratio"),
                 "bare handoff_on_monitors on the same inputs, p50", 10, "×"),
    bench::ratio("tap callback, remote motion with its message due, session queue full, p50",
                 bench::counter_of("BM_TapRemoteMotionDueQueueFull", "p50_ns"),
                 "the same with room in the queue, p50", bench::counter_of("BM_TapRemoteMotionDueWithRoom", "p50_ns"),
                 1.1))
