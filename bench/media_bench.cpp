// The media and metrics work that competes with pointer input, each beside a reference:
//   - folding a reading with a 500 KB cover into the model (what the state lock is held for),
//     reported as a share of the 4 ms trackpad frame ("frame_share"; goal: at most 0.25);
//   - folding a new track whose lyrics are a 200-line LRC at the sixth candidate file, as the
//     same share of the trackpad frame (goal: at most 0.25); the candidates are read before the
//     lock is taken, and that lookup is reported on its own ("lookup_share", no goal);
//   - one system-metrics sample, beside bare reads of the same /proc and /sys files in the same
//     run (goal: at most 5 times the bare reads).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/goals.h"
#include "media/lyrics.h"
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
  media::MusicMemory memory;
  const media::NowPlaying tracks[2] = {reading("One", 1), reading("Two", 2)};
  std::size_t i = 0;
  double held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    media::NowPlaying r = tracks[i++ % 2];
    server::LyricsState found = media::local_lyrics(r.title, r.artist, r.album);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    // What the apply step does under the state lock: fold, then copy both parts.
    benchmark::DoNotOptimize(media::set_music(model, memory, std::move(r), std::move(found)));
    server::MusicState music = model.app_state.music;
    server::LyricsState lyrics = model.app_state.lyrics;
    benchmark::DoNotOptimize(music);
    benchmark::DoNotOptimize(lyrics);
    held += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["frame_share"] = held / static_cast<double>(state.iterations()) / kTrackpadFrameSeconds;
}
BENCHMARK(BM_SetMusicWith500KBCover)->Unit(benchmark::kMicrosecond);

// A new track whose lyrics are found only at the sixth candidate (the title's file in the
// current directory's "lyrics"), a 200-line LRC: the five misses and the read and parse happen
// before the state lock is taken ("lookup_share"), the fold under it ("frame_share"), each as a
// share of the 4 ms trackpad frame (goal for the fold: at most 0.25).
void BM_SetMusicFindsLyricsAtTheSixthCandidate(benchmark::State& state) {
  const auto config = bench_config_dir();
  const auto work = std::filesystem::temp_directory_path() / "orbalune-bench-media-cwd";
  std::filesystem::remove_all(config / "lyrics");
  std::filesystem::create_directories(work / "lyrics");
  for (const char* title : {"One", "Two"}) {
    std::ofstream lrc(work / "lyrics" / (std::string(title) + ".lrc"), std::ios::binary);
    lrc << "[ar:Artist]\n[ti:" << title << "]\n";
    for (int i = 0; i < 200; ++i) {
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "[%02d:%02d.%02d]", i * 3 / 60, i * 3 % 60, i % 100);
      lrc << stamp << "Line number " << i << " of the song, with a few more words in it\n";
    }
  }
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(work);
  server::Model model("bench-desktop");
  media::MusicMemory memory;
  media::NowPlaying tracks[2] = {reading("One", 1), reading("Two", 2)};
  for (auto& t : tracks) t.artwork.reset();
  std::size_t i = 0;
  double held = 0;
  double looked_up = 0;
  for (auto _ : state) {
    state.PauseTiming();
    media::NowPlaying r = tracks[i++ % 2];
    state.ResumeTiming();
    const auto lookup = std::chrono::steady_clock::now();
    server::LyricsState found = media::local_lyrics(r.title, r.artist, r.album);
    const auto start = std::chrono::steady_clock::now();
    looked_up += std::chrono::duration<double>(start - lookup).count();
    benchmark::DoNotOptimize(media::set_music(model, memory, std::move(r), std::move(found)));
    server::MusicState music = model.app_state.music;
    server::LyricsState lyrics = model.app_state.lyrics;
    benchmark::DoNotOptimize(music);
    benchmark::DoNotOptimize(lyrics);
    held += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::filesystem::current_path(previous);
  if (model.app_state.lyrics.lines.size() != 200) state.SkipWithError("the sixth candidate was not found");
  state.counters["frame_share"] = held / static_cast<double>(state.iterations()) / kTrackpadFrameSeconds;
  state.counters["lookup_share"] = looked_up / static_cast<double>(state.iterations()) / kTrackpadFrameSeconds;
}
BENCHMARK(BM_SetMusicFindsLyricsAtTheSixthCandidate)->Unit(benchmark::kMicrosecond);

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

BENCH_MAIN(bench::bound("a reading with a 500 KB cover folded into the model (state lock held)",
                        bench::counter_of("BM_SetMusicWith500KBCover", "frame_share"), "the 4 ms trackpad frame", 0.25),
           bench::bound("a new track with a 200-line LRC at the sixth candidate (state lock held)",
                        bench::counter_of("BM_SetMusicFindsLyricsAtTheSixthCandidate", "frame_share"),
                        "the 4 ms trackpad frame", 0.25),
           bench::bound("the same, lyrics lookup before the lock", 
                        bench::counter_of("BM_SetMusicFindsLyricsAtTheSixthCandidate", "lookup_share"),
                        "the 4 ms trackpad frame"),
           bench::ratio("one system-metrics sample", bench::time_of("BM_OneMetricsSample"),
                        "bare reads of the same /proc and /sys files", bench::time_of("BM_BareProcReads"), 5))
