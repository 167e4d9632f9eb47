#include "bench/goals.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

namespace bench {
namespace {

// One repetition of one benchmark: the round it ran in, and its figures.
struct Repetition {
  int round = 0;
  double time = 0;  // real (or manual) time per iteration
  std::map<std::string, double> counters;
};

struct Runs {
  std::vector<Repetition> repetitions;
  std::string error;  // the first error a run reported
};

std::string key_of(const benchmark::BenchmarkReporter::Run& run) {
  std::string key = run.run_name.function_name;
  if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
  return key;
}

// The console output as usual; every repetition is also kept with its round.
class Collector final : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, Runs> runs;
  int round = 0;

  bool ReportContext(const Context& context) override {
    if (round == 0) return ConsoleReporter::ReportContext(context);
    GetOutputStream() << "-- round " << round + 1 << "\n";
    return true;
  }

  void ReportRuns(const std::vector<Run>& report) override {
    for (const auto& run : report) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto& entry = runs[key_of(run)];
      if (run.error_occurred) {
        if (entry.error.empty()) entry.error = run.error_message.empty() ? "failed" : run.error_message;
        continue;
      }
      Repetition r;
      r.round = round;
      r.time = run.iterations > 0 ? run.real_accumulated_time / static_cast<double>(run.iterations)
                                  : run.real_accumulated_time;
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
      entry.repetitions.push_back(std::move(r));
    }
    ConsoleReporter::ReportRuns(report);
  }
};

std::string number(double v) {
  char buf[32];
  const double a = std::fabs(v);
  if (a >= 100) std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (a >= 10) std::snprintf(buf, sizeof buf, "%.1f", v);
  else if (a >= 0.1 || a == 0) std::snprintf(buf, sizeof buf, "%.2f", v);
  else std::snprintf(buf, sizeof buf, "%.2g", v);
  return buf;
}

struct Verdict {
  double median = 0, low = 0, high = 0;
  std::size_t count = 0;
  std::string status;  // "met", "MISSED", "—", "not run", "failed: …"
  bool missed = false;
};

const Runs* find(const std::map<std::string, Runs>& runs, const std::string& name) {
  auto it = runs.find(name);
  return it == runs.end() ? nullptr : &it->second;
}

// The figure of one repetition, or NaN when the counter is missing.
double value_of(const Repetition& r, const Figure& f) {
  if (f.counter.empty()) return r.time;
  auto it = r.counters.find(f.counter);
  return it == r.counters.end() ? std::nan("") : it->second;
}

// The mean of a benchmark's figure over the repetitions of one round; NaN when there is none.
double in_round(const Runs& runs, const Figure& f, int round) {
  double sum = 0;
  int n = 0;
  for (const auto& r : runs.repetitions) {
    const double v = value_of(r, f);
    if (r.round != round || std::isnan(v)) continue;
    sum += v;
    ++n;
  }
  return n ? sum / n : std::nan("");
}

Verdict judge(const Goal& g, const std::map<std::string, Runs>& runs, bool filtered) {
  Verdict v;
  const Runs* path = find(runs, g.figure.benchmark);
  const Runs* ref = g.reference_figure.benchmark.empty() ? nullptr : find(runs, g.reference_figure.benchmark);
  for (const Runs* r : {path, ref}) {
    if (r && !r->error.empty()) {
      v.status = "failed: " + r->error;
      v.missed = true;
      return v;
    }
  }
  if (!path || path->repetitions.empty() || (!g.reference_figure.benchmark.empty() && (!ref || ref->repetitions.empty()))) {
    v.status = "not run";
    v.missed = !filtered;
    return v;
  }
  // A time on its own is written in the goal's unit.
  double scale = 1;
  if (!ref && g.figure.counter.empty()) {
    if (g.unit == "ms") scale = 1e3;
    else if (g.unit == "µs") scale = 1e6;
    else if (g.unit == "ns") scale = 1e9;
  }
  // One value per round: the path's figure over the reference's of the same round.
  std::vector<double> values;
  std::vector<int> rounds;
  for (const auto& r : path->repetitions)
    if (std::find(rounds.begin(), rounds.end(), r.round) == rounds.end()) rounds.push_back(r.round);
  for (int round : rounds) {
    double x = in_round(*path, g.figure, round) * scale;
    if (ref) x /= in_round(*ref, g.reference_figure, round);
    if (std::isfinite(x)) values.push_back(x);
  }
  if (values.empty()) {
    v.status = "failed: no figure";
    v.missed = true;
    return v;
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  v.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  v.low = values.front();
  v.high = values.back();
  v.count = n;
  if (std::isinf(g.bound)) {
    v.status = "—";
  } else {
    v.missed = v.median > g.bound;
    v.status = v.missed ? "MISSED" : "met";
  }
  return v;
}

std::string tsv_field(std::string s) {
  std::replace(s.begin(), s.end(), '\t', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

}  // namespace

int run(int argc, char** argv, const std::vector<Goal>& goals, int default_rounds) {
  // Rounds: each runs every benchmark once, in a shuffled order, so that a path and its
  // reference are measured close together in time; --benchmark_repetitions=N sets how many.
  int rounds = default_rounds;
  bool has_interleaving = false, filtered = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i > 0 && a.starts_with("--benchmark_repetitions=")) {
      rounds = std::max(1, std::atoi(argv[i] + std::strlen("--benchmark_repetitions=")));
      continue;
    }
    has_interleaving |= a.starts_with("--benchmark_enable_random_interleaving");
    filtered |= a.starts_with("--benchmark_filter");
    args.push_back(argv[i]);
  }
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (!has_interleaving) args.push_back(interleave.data());
  args.push_back(nullptr);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  Collector collector;
  for (collector.round = 0; collector.round < rounds; ++collector.round) benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::string program = argv[0];
  if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  std::FILE* summary = nullptr;
  if (const char* file = std::getenv("ORBALUNE_BENCH_SUMMARY"); file && *file) summary = std::fopen(file, "a");

  bool missed = false;
  std::printf("\n%s: goals (per round the path's figure over its reference's; median and range over %d rounds)\n",
              program.c_str(), rounds);
  for (const auto& g : goals) {
    const Verdict v = judge(g, collector.runs, filtered);
    missed |= v.missed;
    const std::string unit = g.unit == "×" ? "×" : (g.unit.empty() ? "" : " " + g.unit);
    std::string figure = "—";
    if (v.count) figure = number(v.median) + unit + " (" + number(v.low) + "–" + number(v.high) + ", " + std::to_string(v.count) + " rounds)";
    const std::string goal = std::isinf(g.bound) ? "no goal" : "≤ " + number(g.bound) + unit;
    std::printf("  %s | %s | %s | %s | %s\n", g.path.c_str(), g.reference.c_str(), figure.c_str(), goal.c_str(),
                v.status.c_str());
    if (summary) {
      std::fprintf(summary, "%s\t%s\t%s\t%s\t%s\t%s\t%zu\t%s\t%s\n", program.c_str(), tsv_field(g.path).c_str(),
                   tsv_field(g.reference).c_str(), v.count ? (number(v.median) + unit).c_str() : "—",
                   v.count ? number(v.low).c_str() : "—", v.count ? number(v.high).c_str() : "—", v.count,
                   goal.c_str(), tsv_field(v.status).c_str());
    }
  }
  for (const auto& [name, runs] : collector.runs) {
    if (runs.error.empty()) continue;
    bool in_goal = false;
    for (const auto& g : goals) in_goal |= g.figure.benchmark == name || g.reference_figure.benchmark == name;
    if (in_goal) continue;
    missed = true;
    std::printf("  %s | — | — | — | failed: %s\n", name.c_str(), runs.error.c_str());
    if (summary) std::fprintf(summary, "%s\t%s\t—\t—\t—\t—\t0\t—\tfailed: %s\n", program.c_str(), name.c_str(), tsv_field(runs.error).c_str());
  }
  if (summary) std::fclose(summary);
  std::fflush(stdout);
  return missed ? 1 : 0;
}

}  // namespace bench
