// The game controller's hot paths, each beside a reference measured in the same run:
//   - GamepadInput::handle on a parsed "gamepad.state" from the owner (read, checked, stored,
//     the worker woken; the worker writes to a helper that discards its input), beside a bare
//     nlohmann parse of the same text;
//   - a parsed state to its helper line written to a pipe and read back, beside a bare
//     write and read of the same line on a pipe (p50 reported as "p50_us").
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gamepad/gamepad.h"
#include "gamepad/state.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kText =
    R"({"type":"gamepad.state","seq":1,"buttons":["a","dpad_up","left_bumper"],"leftX":0.25,"leftY":-0.5,)"
    R"("rightX":0.125,"rightY":1,"leftTrigger":0.75,"rightTrigger":0})";

void report_p50(benchmark::State& st, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  st.counters["p50_us"] = samples[samples.size() / 2];
}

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

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool round_trip(const std::string& line, std::string& buf) {
    if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    return ::read(fds[0], buf.data(), buf.size()) == static_cast<ssize_t>(line.size());
  }
};

void BM_BarePipeRoundTrip(benchmark::State& st) {
  Pipe p;
  auto state = gamepad::parse_state(nlohmann::json::parse(kText));
  const std::string line = gamepad::helper_line(*state) + "\n";
  std::string buf(4096, '\0');
  std::vector<double> samples;
  for (auto _ : st) {
    auto t0 = Clock::now();
    if (!p.round_trip(line, buf)) st.SkipWithError("pipe");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_p50(st, samples);
}
BENCHMARK(BM_BarePipeRoundTrip);

void BM_StateToHelperLine(benchmark::State& st) {
  Pipe p;
  const nlohmann::json message = nlohmann::json::parse(kText);
  std::string buf(4096, '\0');
  std::vector<double> samples;
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto state = gamepad::parse_state(message);
    std::string line = gamepad::helper_line(*state);
    line.push_back('\n');
    if (!p.round_trip(line, buf)) st.SkipWithError("pipe");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_p50(st, samples);
}
BENCHMARK(BM_StateToHelperLine);

}  // namespace
