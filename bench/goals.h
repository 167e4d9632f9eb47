// The goals of a benchmark program, checked after its runs.
//
// Each program lists its paths at the end with BENCH_MAIN: a path's figure (its time per
// iteration, or one of its counters) over a reference's figure measured in the same run, or a
// figure against a fixed bound (a share of a frame period, say). The program runs its benchmarks
// in rounds (6 unless the program or --benchmark_repetitions=N says otherwise): each round runs
// every benchmark once, in a random order, so that a path and its reference are measured close
// together in time whatever the machine's speed does. Per round it takes the path's figure over
// the reference's, and prints one line per path: path, reference, the median ratio and its range
// over the rounds, the goal, and whether it is met. It exits 1 when a goal is missed or a run
// failed.
//
// When ORBALUNE_BENCH_SUMMARY names a file, the lines are appended to it as tab-separated
// fields (program, path, reference, median, lowest, highest, repetitions, goal, verdict), for
// scripts/run-benchmarks to gather into one table.
#pragma once

#include <limits>
#include <string>
#include <vector>

namespace bench {

// A figure of one benchmark: its real time (or manual time) per iteration when `counter` is
// empty, else the value of that counter. `benchmark` is the name as reported without the
// suffixes Google Benchmark adds (real_time, repeats, threads): "BM_Echo/threads:2",
// "validate/small_1x3x12".
struct Figure {
  std::string benchmark;
  std::string counter;
};

inline Figure time_of(std::string benchmark) { return {std::move(benchmark), {}}; }
inline Figure counter_of(std::string benchmark, std::string counter) {
  return {std::move(benchmark), std::move(counter)};
}

inline constexpr double kNoGoal = std::numeric_limits<double>::infinity();

struct Goal {
  std::string path;       // what is measured, in words
  Figure figure;          // the path's figure
  std::string reference;  // the reference, in words
  Figure reference_figure;  // empty benchmark: the figure stands alone against `bound`
  double bound = kNoGoal;   // the goal: the ratio (or the lone figure) at most this; kNoGoal: none
  std::string unit = "×";  // "×" for ratios, else the unit written after the value; a time on
                           // its own is given in "s", "ms", "µs" or "ns" as this says
};

// The path's figure over the reference's; at most `max` (kNoGoal: reported without a goal).
inline Goal ratio(std::string path, Figure figure, std::string reference, Figure reference_figure,
                  double max = kNoGoal) {
  return {std::move(path), std::move(figure), std::move(reference), std::move(reference_figure), max, "×"};
}

// A figure on its own (already a share of its reference, like a frame period), at most `max`.
inline Goal bound(std::string path, Figure figure, std::string reference, double max = kNoGoal,
                  std::string unit = "") {
  return {std::move(path), std::move(figure), std::move(reference), {}, max, std::move(unit)};
}

// Runs the registered benchmarks in `rounds` rounds and checks `goals`; the exit status of the
// program.
int run(int argc, char** argv, const std::vector<Goal>& goals, int rounds = 6);

}  // namespace bench

// The program's main: BENCH_MAIN(goals...) or BENCH_MAIN_REPEATED(rounds, goals...).
#define BENCH_MAIN(...) \
  int main(int argc, char** argv) { return ::bench::run(argc, argv, {__VA_ARGS__}); }
#define BENCH_MAIN_REPEATED(rounds, ...) \
  int main(int argc, char** argv) { return ::bench::run(argc, argv, {__VA_ARGS__}, rounds); }
