// The idle cost of the real program: CPU time of an idle brisquell-desktop --headless over
// 10 s with nothing connected (goal: at most a thousandth of one core), its wake-ups per second,
// and beside it the same program while one device scrolls, as a share of one core. The CPU
// time is summed over the program's threads in nanoseconds. bench/trackpad_idle.py plays the
// device; it needs Debian's python3 with python3-websockets.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bench/goals.h"

#include "bench/goals.h"

namespace {

void BM_IdleDesktopCpuBesideScrolling(benchmark::State& st) {
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) {
    st.SkipWithError("the device needs /usr/bin/python3 with python3-websockets");
    return;
  }
  const std::string command = std::string("/usr/bin/python3 '") + ORBALUNE_IDLE_SCRIPT + "' '" + ORBALUNE_DESKTOP + "' 2>&1";
  std::string output;
  for (auto _ : st) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
      st.SkipWithError("could not run the device script");
      return;
    }
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
    if (::pclose(pipe) != 0) {
      st.SkipWithError(output.c_str());
      return;
    }
  }
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos)
      st.counters[line.substr(0, eq)] = std::strtod(line.c_str() + eq + 1, nullptr);
  }
}
BENCHMARK(BM_IdleDesktopCpuBesideScrolling)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCH_MAIN_REPEATED(3,
                    bench::bound("the idle program (headless, nothing connected), share of one core",
                                 bench::counter_of("BM_IdleDesktopCpuBesideScrolling", "idle_core_share"), "one core", 0.001),
                    bench::bound("the idle program's wake-ups per second",
                                 bench::counter_of("BM_IdleDesktopCpuBesideScrolling", "idle_wakeups_per_s"), "—"),
                    bench::bound("the program while one device scrolls, share of one core",
                                 bench::counter_of("BM_IdleDesktopCpuBesideScrolling", "scrolling_core_share"), "one core"))
