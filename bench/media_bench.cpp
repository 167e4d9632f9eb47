// The media and metrics work that competes with pointer input, each beside a reference:
//   - folding a reading with a 500 KB cover into the model (what the state lock is held for),
//     reported as a share of the 4 ms trackpad frame ("frame_share"; goal: at most 0.25);
//   - one system-metrics sample, beside bare reads of the same /proc and /sys files in the same
//     run (goal: at most 5 times the bare reads).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/music.h"
#include "platform/sim.h"
#include "platform/system_info.h"
#include "system_metrics/system_metrics.h"

namespace {

constexpr double kTrackpadFrameSeconds = 0.004;

std::filesystem::path bench_config_dir() {
  auto dir = std::filesystem::temp_directory_path() / "orbalune-bench-media";
  std::filesystem::create_directories(dir);
  ::setenv("ORBALUNE_CONFIG_DIR", dir.c_str(), 1);
  return dir;
}

media::NowPlaying reading(const char* title, std::uint8_t fill) {
  media::NowPlaying r;
  r.title = title;
  r.artist = "Artist";
  r.album = "Album";
  r.source = "Player";
  r.is_available = true;
  r.is_playing = true;
  r.artwork = media::Artwork{std::vector<std::uint8_t>(500 * 1024, fill), "image/png"};
  return r;
}

void BM_SetMusicWith500KBCover(benchmark::State& state) {
  bench_config_dir();
  server::Model model("bench-desktop");
  const media::NowPlaying tracks[2] = {reading("One", 1), reading("Two", 2)};
  std::size_t i = 0;
  double held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    media::NowPlaying r = tracks[i++ % 2];
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    // What the apply step does under the state lock: fold, then copy both parts.
    benchmark::DoNotOptimize(media::set_music(model, std::move(r)));
    server::MusicState music = model.app_state.music;
    server::LyricsState lyrics = model.app_state.lyrics;
    benchmark::DoNotOptimize(music);
    benchmark::DoNotOptimize(lyrics);
    held += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["frame_share"] = held / static_cast<double>(state.iterations()) / kTrackpadFrameSeconds;
}
BENCHMARK(BM_SetMusicWith500KBCover)->Unit(benchmark::kMicrosecond);

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reference: the bare files one sample reads.
void BM_BareProcReads(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(slurp("/proc/stat"));
    benchmark::DoNotOptimize(slurp("/proc/meminfo"));
    benchmark::DoNotOptimize(slurp("/proc/net/dev"));
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/sys/class/hwmon", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      benchmark::DoNotOptimize(slurp(it->path() / "name"));
  }
}
BENCHMARK(BM_BareProcReads)->Unit(benchmark::kMicrosecond);

void BM_OneMetricsSample(benchmark::State& state) {
  // The tools are the simulated Mac's: unscripted, they exit at once with no output.
  platform::sim_reset();
  system_metrics::SystemMetricsSampler sampler;
  for (auto _ : state) benchmark::DoNotOptimize(sampler.sample());
}
BENCHMARK(BM_OneMetricsSample)->Unit(benchmark::kMicrosecond);

}  // namespace
