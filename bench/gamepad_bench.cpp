// The game controller's hot paths, each beside a reference measured in the same run:
//   - GamepadInput::handle on a parsed "gamepad.state" from the owner (read, checked, stored,
//     the worker woken; the worker writes to a helper that discards its input), beside a bare
//     nlohmann parse of the same text;
//   - a parsed state through GamepadInput::handle and the worker thread to the helper process
//     and back from its copy of the line, beside the same line handed to a writer thread that
//     writes it into the same kind of helper (p50 reported as "p50_us").
#include <benchmark/benchmark.h>


#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/goals.h"
#include "bench/pipe_line.h"
#include "gamepad/gamepad.h"
#include "gamepad/state.h"
#include "virtual_hid/virtual_hid.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_pipe::Fifo;
using bench_pipe::report_p50;
using bench_pipe::WriterThread;

const std::string kText =
    R"({"type":"gamepad.state","seq":1,"buttons":["a","dpad_up","left_bumper"],"leftX":0.25,"leftY":-0.5,)"
    R"("rightX":0.125,"rightY":1,"leftTrigger":0.75,"rightTrigger":0})";

void BM_BareParse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(kText));
}
BENCHMARK(BM_BareParse);

void BM_HandleParsedState(benchmark::State& st) {
  ::setenv("BRISQUELL_ZUZARED_HELPER", ORBALUNE_FAKE_HELPER, 1);
  ::setenv("FAKE_HELPER_MODE", "sink", 1);
  auto pad = gamepad::start();
  const std::string token(64, 'a');
  if (!pad || !(*pad)->activate(token)) {
    st.SkipWithError("the controller could not be activated");
    return;
  }
  nlohmann::json message = nlohmann::json::parse(kText);
  std::uint64_t seq = 1;
  for (auto _ : st) {
    message["seq"] = ++seq;
    benchmark::DoNotOptimize((*pad)->handle(message, token));
  }
}
BENCHMARK(BM_HandleParsedState);

// A parsed state from its owner through GamepadInput::handle and the running worker thread to
// the helper process (a relay helper started by the worker as it starts keelhid), until the
// helper's copy of the line is read back: the production path end to end.
void BM_StateToHelperLine(benchmark::State& st) {
  Fifo fifo;
  ::setenv("BRISQUELL_ZUZARED_HELPER", ORBALUNE_FAKE_HELPER, 1);
  ::setenv("FAKE_HELPER_MODE", "relay", 1);
  ::setenv("FAKE_HELPER_LOG", fifo.path.c_str(), 1);
  auto pad = gamepad::start();
  const std::string token(64, 'a');
  if (!pad || !(*pad)->activate(token)) {
    st.SkipWithError("the controller could not be activated");
    return;
  }
  nlohmann::json message = nlohmann::json::parse(kText);
  std::uint64_t seq = 1;
  std::vector<double> samples;
  for (auto _ : st) {
    message["seq"] = ++seq;
    message["leftX"] = static_cast<double>(seq % 100) / 100.0;
    const auto t0 = Clock::now();
    if (!(*pad)->handle(message, token) || !fifo.read_line()) {
      st.SkipWithError("the state did not reach the helper");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (*pad)->deactivate(token);
  report_p50(st, samples);
}
BENCHMARK(BM_StateToHelperLine)->UseRealTime();

// Reference: the same line parsed from the same message on the caller's thread, handed to a
// writer thread (mutex, condition variable) that writes it into a relay helper's pipe, and the
// helper's copy read back from its FIFO: the same thread hop and helper hop, without our layer.
void BM_LineThroughThreadAndRelayHelperReference(benchmark::State& st) {
  Fifo fifo;
  ::setenv("FAKE_HELPER_MODE", "relay", 1);
  ::setenv("FAKE_HELPER_LOG", fifo.path.c_str(), 1);
  auto helper = virtual_hid::VirtualHidProcess::start_program(ORBALUNE_FAKE_HELPER, std::nullopt);
  if (!helper) {
    st.SkipWithError("helper did not start");
    return;
  }
  nlohmann::json message = nlohmann::json::parse(kText);
  std::uint64_t seq = 1;
  std::vector<double> samples;
  {
    WriterThread writer([&](std::string& next) { (void)helper->send_line(next); });
    for (auto _ : st) {
      message["seq"] = ++seq;
      message["leftX"] = static_cast<double>(seq % 100) / 100.0;
      const auto t0 = Clock::now();
      auto state = gamepad::parse_state(message);
      writer.push(gamepad::helper_line(*state));
      if (!fifo.read_line()) {
        st.SkipWithError("line lost");
        break;
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  report_p50(st, samples);
}
BENCHMARK(BM_LineThroughThreadAndRelayHelperReference)->UseRealTime();

}  // namespace

BENCH_MAIN(bench::ratio("gamepad.state → GamepadInput::handle (worker woken)", bench::time_of("BM_HandleParsedState"),
                        "bare nlohmann parse of the same text", bench::time_of("BM_BareParse")),
           bench::ratio("gamepad.state → worker thread → helper line read back (p50)",
                        bench::counter_of("BM_StateToHelperLine", "p50_us"),
                        "the line handed to a writer thread into the same relay helper (p50)",
                        bench::counter_of("BM_LineThroughThreadAndRelayHelperReference", "p50_us")))
