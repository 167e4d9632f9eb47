// The trackpad road, from a "trackpad.event" handed to the intake to the line the pointer
// helper receives, and the worker's cost per 4 ms frame.
//
// The helper is tests/fixtures/fake_helper.sh: in "relay" mode it copies every line it reads
// to a FIFO this program reads, in "sink" mode it discards them. The references, measured in
// the same run: the 4 ms frame period as this machine keeps it (a timed wait), the helper
// relay hop alone (a line written straight into a relay helper's pipe and read back from its
// FIFO), and a bare JSON parse of the same message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/goals.h"
#include "bench/pipe_line.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "support/log.h"
#include "trackpad/trackpad.h"
#include "trackpad/worker.h"
#include "virtual_hid/virtual_hid.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* const kFakeHelper = ORBALUNE_FAKE_HELPER;

using bench_pipe::Fifo;

std::unique_ptr<virtual_hid::VirtualHidProcess> start_fake(const char* mode, const fs::path& log) {
  ::setenv("FAKE_HELPER_MODE", mode, 1);
  ::setenv("FAKE_HELPER_LOG", log.c_str(), 1);
  return virtual_hid::VirtualHidProcess::start_program(kFakeHelper, std::nullopt);
}

const nlohmann::json& one_frame_move() {
  // dt 0.004: the whole move goes out in one share, at the next frame.
  static const nlohmann::json m = {{"type", "trackpad.event"}, {"event", "move"}, {"dx", 3.5}, {"dy", -1.25}, {"dt", 0.004}};
  return m;
}

// Time from TrackpadInput::handle to the helper's copy of the line, through the running worker
// thread, reported as p50 and p99 in fractions of the 4 ms frame ("p50_of_frame",
// "p99_of_frame"; the manual time is the mean). Events arrive at any point of the frame: each
// iteration starts after a pause of a varying part of a frame, outside the measured time.
//   - parked: nothing else is going on, so the worker sleeps between events; the event wakes
//     it and its frame runs at once.
//   - frames running: a button held from another source keeps the worker's 4 ms frame clock
//     going without output, so an event waits for the next step of that clock, as the frame
//     period asks.
void handle_to_helper_line(benchmark::State& state, bool frames_running) {
  platform::sim_reset();
  Fifo fifo;
  trackpad::WorkerOptions options;
  options.start_helper = [&]() -> std::unique_ptr<virtual_hid::HelperLink> { return start_fake("relay", fifo.path); };
  auto started = trackpad::start_worker(options);
  if (!started) {
    state.SkipWithError("worker did not start");
    return;
  }
  auto& input = *started->input;
  // Warm-up: the first line also proves the helper is in place.
  if (!input.handle(one_frame_move(), "bench-device") || !fifo.read_line()) {
    state.SkipWithError("no line reached the helper");
    return;
  }
  if (frames_running) {
    const nlohmann::json hold = {{"type", "trackpad.event"}, {"event", "button"}, {"button", "left"}, {"active", true}};
    if (!input.handle(hold, "bench-holder") || !fifo.read_line()) {
      state.SkipWithError("the held button did not reach the helper");
      return;
    }
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  std::uint32_t phase = 12345;
  for (auto _ : state) {
    phase = phase * 1664525u + 1013904223u;
    std::this_thread::sleep_for(std::chrono::microseconds((phase >> 8) % 4000));
    auto t0 = Clock::now();
    if (!input.handle(one_frame_move(), "bench-device")) state.SkipWithError("handle failed");
    if (!fifo.read_line()) {
      state.SkipWithError("line lost");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  started->input.reset();
  started->finished.wait();
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const double frame = std::chrono::duration<double>(trackpad::kFramePeriod).count();
  state.counters["p50_of_frame"] = samples[samples.size() / 2] / frame;
  state.counters["p99_of_frame"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] / frame;
}
void BM_HandleToHelperLineParked(benchmark::State& state) { handle_to_helper_line(state, false); }
void BM_HandleToHelperLineFramesRunning(benchmark::State& state) { handle_to_helper_line(state, true); }
BENCHMARK(BM_HandleToHelperLineParked)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_HandleToHelperLineFramesRunning)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

// Reference: the 4 ms frame period as a timed wait on this machine.
void BM_FramePeriodReference(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  for (auto _ : state) {
    std::unique_lock lock(m);
    cv.wait_for(lock, trackpad::kFramePeriod);
  }
}
BENCHMARK(BM_FramePeriodReference)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// Reference: the relay hop alone, a line written into the relay helper and read back.
void BM_HelperRelayHopReference(benchmark::State& state) {
  Fifo fifo;
  auto helper = start_fake("relay", fifo.path);
  if (!helper) {
    state.SkipWithError("helper did not start");
    return;
  }
  const std::string line = trackpad::move_line(3.5, -1.25);
  for (auto _ : state) {
    if (!helper->send_line(line) || !fifo.read_line()) {
      state.SkipWithError("line lost");
      break;
    }
  }
}
BENCHMARK(BM_HelperRelayHopReference)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

// The worker's cost for one frame of one active device: a move applied and a frame step that
// emits its share. "frame_fraction" is that cost as a fraction of the 4 ms frame.
void worker_frame(benchmark::State& state, bool with_helper) {
  platform::sim_reset();
  platform::journal_clear();
  std::unique_ptr<virtual_hid::HelperLink> helper;
  if (with_helper) {
    helper = start_fake("sink", "/dev/null");
    if (!helper) {
      state.SkipWithError("helper did not start");
      return;
    }
  }
  trackpad::TrackpadWorker worker(std::move(helper));
  auto event = trackpad::read_trackpad_event({{"event", "move"}, {"dx", 2.5}, {"dy", -1.5}});
  trackpad::StreamTrackpadEvent item{*event, std::string(64, 'a')};
  std::size_t n = 0;
  auto t0 = Clock::now();
  for (auto _ : state) {
    if (!worker.enqueue(item) || !worker.flush_frame()) state.SkipWithError("frame failed");
    if (!with_helper && ++n % 4096 == 0) {
      state.PauseTiming();
      platform::journal_clear();  // the simulated journal would otherwise grow without end
      platform::sim_reset();
      state.ResumeTiming();
    }
  }
  const double per_frame = std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(state.iterations());
  state.counters["frame_fraction"] = per_frame / std::chrono::duration<double>(trackpad::kFramePeriod).count();
}
void BM_WorkerFrameThroughHelper(benchmark::State& state) { worker_frame(state, true); }
void BM_WorkerFrameThroughSystemEvents(benchmark::State& state) { worker_frame(state, false); }
BENCHMARK(BM_WorkerFrameThroughHelper)->UseRealTime();
BENCHMARK(BM_WorkerFrameThroughSystemEvents)->UseRealTime();

// The intake alone: reading a message and queueing it, beside a bare parse of the same text.
const char* const kMessageText =
    R"({"type":"trackpad.event","event":"move","dx":0.01,"dy":-0.01,"dt":0.008})";

void BM_IntakeParseAndHandle(benchmark::State& state) {
  platform::sim_reset();
  // A producer running flat out outpaces the worker and fills its queue; the dropped-motion
  // reports that follow are expected here and kept off the output.
  support::set_log_sink([](std::string_view) {});
  trackpad::WorkerOptions options;
  options.start_helper = [] { return std::unique_ptr<virtual_hid::HelperLink>(); };
  auto started = trackpad::start_worker(options);
  auto& input = *started->input;
  for (auto _ : state) {
    // Inside the dead zone: the worker applies it without output.
    auto message = nlohmann::json::parse(kMessageText);
    benchmark::DoNotOptimize(input.handle(message, "bench-device"));
  }
  started->input.reset();
  started->finished.wait();
  support::set_log_sink(nullptr);
}
BENCHMARK(BM_IntakeParseAndHandle);

void BM_BareJsonParseReference(benchmark::State& state) {
  for (auto _ : state) {
    auto message = nlohmann::json::parse(kMessageText);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_BareJsonParseReference);

}  // namespace

BENCH_MAIN(bench::bound("trackpad.event → helper line, worker parked between events, p50",
                        bench::counter_of("BM_HandleToHelperLineParked", "p50_of_frame"), "the 4 ms frame", 0.25),
           bench::bound("the same, p99", bench::counter_of("BM_HandleToHelperLineParked", "p99_of_frame"), "the 4 ms frame", 1),
           bench::bound("the same while the frame clock runs, p50",
                        bench::counter_of("BM_HandleToHelperLineFramesRunning", "p50_of_frame"), "the 4 ms frame"),
           bench::bound("the same while the frame clock runs, p99",
                        bench::counter_of("BM_HandleToHelperLineFramesRunning", "p99_of_frame"), "the 4 ms frame"),
           bench::bound("the worker's cost of one frame through the helper",
                        bench::counter_of("BM_WorkerFrameThroughHelper", "frame_fraction"), "the 4 ms frame"),
           bench::ratio("trackpad.event read and queued by the intake", bench::time_of("BM_IntakeParseAndHandle"),
                        "bare JSON parse of the same text", bench::time_of("BM_BareJsonParseReference")))
