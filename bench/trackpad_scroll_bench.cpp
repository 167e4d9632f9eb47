// Trackpad clicks and scrolling through the worker, each beside a reference measured in the
// same run:
//   - a "click" from TrackpadInput::handle until its helper line is read from a pipe, beside a
//     bare condition-variable hand-off to a thread that writes one line into a pipe ("p50_us");
//   - one frame step while momentum runs (the scroll step and, every second step, one line into
//     a pipe), as a share of the 4 ms frame period ("frame_fraction");
//   - a scroll sample until its first scroll line, in frame periods ("p99_frames"; the scroll
//     step emits on its second step).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/goals.h"
#include "pipe_line.h"
#include "platform/sim.h"
#include "trackpad/trackpad.h"
#include "trackpad/worker.h"
#include "virtual_hid/virtual_hid.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

using bench_pipe::FdLink;
using bench_pipe::percentile;
using bench_pipe::Pipe;

// A running worker whose helper writes into the pipe; none (and the benchmark skipped) when
// it cannot start.
std::optional<trackpad::StartedWorker> worker_into(benchmark::State& st, const Pipe& pipe) {
  platform::sim_reset();
  trackpad::WorkerOptions options;
  const int fd = pipe.fds[1];
  options.start_helper = [fd]() -> std::unique_ptr<virtual_hid::HelperLink> { return std::make_unique<FdLink>(fd); };
  auto started = trackpad::start_worker(options);
  if (!pipe.ok() || !started) {
    st.SkipWithError("no worker");
    return std::nullopt;
  }
  return std::move(*started);
}

const json kClick = {{"type", "trackpad.event"}, {"event", "click"}, {"button", "left"}};
const json kTwoFingers = {{"type", "trackpad.event"}, {"event", "contact"}, {"active", true}, {"fingers", 2}};
const json kLiftStill = {{"type", "trackpad.event"}, {"event", "contact"}, {"active", false}, {"fingers", 0}};
const json kSample = {{"type", "trackpad.event"}, {"event", "scroll"}, {"dx", 0},
                      {"dy", 10}, {"dt", 0.004}, {"natural", true}};

void BM_ClickHandleToHelperLine(benchmark::State& st) {
  Pipe pipe;
  auto started = worker_into(st, pipe);
  if (!started) return;
  std::vector<double> samples;
  for (auto _ : st) {
    auto start = Clock::now();
    if (!started->input->handle(kClick, "bench-device")) st.SkipWithError("handle failed");
    pipe.read_lines(1);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  started->input.reset();
  started->finished.wait();
  st.counters["p50_us"] = percentile(samples, 0.5);
}
BENCHMARK(BM_ClickHandleToHelperLine)->UseRealTime();

// Reference: one line handed to a writer thread (mutex, condition variable) that writes it
// into a bare pipe, read back by the caller.
void BM_ConditionVariableHandoffPlusPipeLineReference(benchmark::State& st) {
  bench_pipe::line_through_thread_and_pipe(st, R"({"button":"left","type":"click"})");
}
BENCHMARK(BM_ConditionVariableHandoffPlusPipeLineReference)->UseRealTime();

void BM_MomentumFrameStep(benchmark::State& st) {
  platform::sim_reset();
  Pipe pipe;
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buf[4096];
    while (::read(pipe.fds[0], buf, sizeof buf) > 0 && !done) {
    }
  });
  trackpad::WorkerHooks hooks;
  hooks.scroll_direction = trackpad::Point{1, -1};
  trackpad::TrackpadWorker worker(std::make_unique<FdLink>(pipe.fds[1]), std::move(hooks));
  auto launch = [&] {
    for (const json& e : {kTwoFingers, json{{"event", "contact"}, {"active", false}, {"dx", 0}, {"dy", 20}}})
      (void)worker.enqueue(trackpad::StreamTrackpadEvent{*trackpad::read_trackpad_event(e), "bench-device"});
  };
  launch();
  std::size_t steps = 0;
  auto t0 = Clock::now();
  auto paused = Clock::duration::zero();
  for (auto _ : st) {
    if (!worker.flush_frame()) st.SkipWithError("frame failed");
    ++steps;
    if (!worker.scroll().momentum) {
      auto p = Clock::now();
      launch();
      paused += Clock::now() - p;
    }
  }
  const double per_step = std::chrono::duration<double>(Clock::now() - t0 - paused).count() / static_cast<double>(steps);
  st.counters["frame_fraction"] = per_step / std::chrono::duration<double>(trackpad::kFramePeriod).count();
  done = true;
  ::close(pipe.fds[1]);
  pipe.fds[1] = -1;
  drain.join();
}
BENCHMARK(BM_MomentumFrameStep)->UseRealTime();

void BM_ScrollSampleToFirstLine(benchmark::State& st) {
  Pipe pipe;
  auto started = worker_into(st, pipe);
  if (!started) return;
  auto& input = *started->input;
  std::vector<double> samples;
  for (auto _ : st) {
    st.PauseTiming();
    (void)input.handle(kTwoFingers, "bench-device");
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    st.ResumeTiming();
    auto start = Clock::now();
    (void)input.handle(kSample, "bench-device");
    pipe.read_lines(1);
    samples.push_back(std::chrono::duration<double>(Clock::now() - start) / trackpad::kFramePeriod);
    st.PauseTiming();
    pipe.read_lines(2);  // the fading -8 and -2
    (void)input.handle(kLiftStill, "bench-device");
    st.ResumeTiming();
  }
  started->input.reset();
  started->finished.wait();
  st.counters["p50_frames"] = percentile(samples, 0.5);
  st.counters["p99_frames"] = percentile(samples, 0.99);
}
BENCHMARK(BM_ScrollSampleToFirstLine)->UseRealTime()->Iterations(300);

}  // namespace

BENCH_MAIN(bench::ratio("a click from TrackpadInput::handle to its helper line (p50)",
                        bench::counter_of("BM_ClickHandleToHelperLine", "p50_us"),
                        "a line handed to a writer thread into a bare pipe (p50)",
                        bench::counter_of("BM_ConditionVariableHandoffPlusPipeLineReference", "p50_us")),
           bench::bound("one frame step while momentum runs", bench::counter_of("BM_MomentumFrameStep", "frame_fraction"),
                        "the 4 ms frame"),
           bench::bound("a scroll sample to its first scroll line, p99",
                        bench::counter_of("BM_ScrollSampleToFirstLine", "p99_frames"), "4 ms frames"))
