// The button deck's costs, each beside a reference measured in the same run:
//   - validate_deck_config of a 1 x 3 x 12 and of the largest (32 x 32 x 128) configuration:
//     no like reference; shown beside parse_json_strict of the same configuration's file text;
//   - the state-lock time of a page selection (the page set, the file encoded, written and
//     synced, the profiles copied), beside the same profiles serialised by nlohmann, written
//     with write_private_file and copied;
//   - storing a 4096 x 4096 PNG as an icon (decode, scale, encode, digest): no like reference;
//     shown beside stb's decode of it; and the refusal of a PNG header declaring 60000 x 60000.
#include <benchmark/benchmark.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/goals.h"
#include "deck/deck.h"
#include "server/state.h"
#include "support/json.h"
#include "support/private_file.h"
#include "support/random.h"

namespace {

using server::DeckButton;
using server::DeckPage;
using server::Profile;

server::StoredDeckConfig config_of(int profiles, int pages, int buttons) {
  server::StoredDeckConfig c;
  c.active_profile_id = "p0";
  for (int p = 0; p < profiles; ++p) {
    Profile profile{"p" + std::to_string(p), "Profile " + std::to_string(p), "g0", {}};
    for (int g = 0; g < pages; ++g) {
      DeckPage page{"g" + std::to_string(g), "Page", 8, {}};
      for (int b = 0; b < buttons; ++b) {
        const std::string id = "b" + std::to_string(p) + "-" + std::to_string(g) + "-" + std::to_string(b);
        page.buttons.push_back(DeckButton{id, "Button " + std::to_string(b), "builtin:play", "#0f766e",
                                          {support::json{{"type", "hotkey"}, {"keys", {"primary", "c"}}}}});
      }
      profile.pages.push_back(std::move(page));
    }
    c.profiles.push_back(std::move(profile));
  }
  return c;
}

void validate(benchmark::State& state, int profiles, int pages, int buttons) {
  const auto config = config_of(profiles, pages, buttons);
  for (auto _ : state) benchmark::DoNotOptimize(deck::validate_deck_config(config.profiles, config.active_profile_id));
}

void parse_reference(benchmark::State& state, int profiles, int pages, int buttons) {
  const std::string text = *deck::encode_deck_file(config_of(profiles, pages, buttons));
  for (auto _ : state) benchmark::DoNotOptimize(support::parse_json_strict(text));
}

BENCHMARK_CAPTURE(validate, small_1x3x12, 1, 3, 12);
BENCHMARK_CAPTURE(parse_reference, small_1x3x12, 1, 3, 12);
BENCHMARK_CAPTURE(validate, largest_32x32x128, 32, 32, 128)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_reference, largest_32x32x128, 32, 32, 128)->Unit(benchmark::kMillisecond);

std::filesystem::path bench_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("orbalune-deck-bench-" + support::random_hex(6));
  std::filesystem::create_directories(dir);
  ::setenv("ORBALUNE_CONFIG_DIR", dir.c_str(), 1);
  return dir;
}

void page_select_lock_time(benchmark::State& state) {
  const auto dir = bench_dir();
  server::CompanionState companion = server::make_bare_state("desktop");
  {
    auto model = companion.lock_model();
    auto c = config_of(1, 3, 12);
    model->app_state.profiles = c.profiles;
    model->app_state.active_profile_id = c.active_profile_id;
  }
  int turn = 0;
  deck::DeckFile file;
  for (auto _ : state) {
    auto model = companion.lock_model();
    model->app_state.profiles[0].active_page_id = (++turn % 2) ? "g1" : "g0";
    benchmark::DoNotOptimize(deck::save_deck_config(*model, file));
    auto copy = model->app_state.profiles;
    benchmark::DoNotOptimize(copy);
  }
  std::filesystem::remove_all(dir);
}

// Reference: the same work by hand: the same profiles serialised by nlohmann, written with
// write_private_file, and copied.
void bare_write_reference(benchmark::State& state) {
  const auto dir = bench_dir();
  auto profiles = config_of(1, 3, 12).profiles;
  int turn = 0;
  for (auto _ : state) {
    profiles[0].active_page_id = (++turn % 2) ? "g1" : "g0";
    const std::string text = support::json{{"activeProfileId", "p0"}, {"profiles", profiles}}.dump();
    benchmark::DoNotOptimize(support::write_private_file(dir / "deck-profiles.json", text));
    auto copy = profiles;
    benchmark::DoNotOptimize(copy);
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(page_select_lock_time)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_write_reference)->Unit(benchmark::kMicrosecond);

void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// A 4096 x 4096 PNG with gradients and a pattern (under the 8 MiB input limit).
const std::vector<std::uint8_t>& large_png() {
  static const std::vector<std::uint8_t> png = [] {
    constexpr int side = 4096;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 4);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * side + x) * 4];
        p[0] = static_cast<std::uint8_t>(x / 16), p[1] = static_cast<std::uint8_t>(y / 16);
        p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF), p[3] = 255;
      }
    std::vector<std::uint8_t> out;
    stbi_write_png_to_func(append, &out, side, side, 4, pixels.data(), side * 4);
    return out;
  }();
  return png;
}

void store_large_icon(benchmark::State& state) {
  const auto& png = large_png();
  for (auto _ : state) {
    auto icon = deck::normalize_icon(png);
    if (!icon) {
      state.SkipWithError(icon.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(deck::icon_file_name(*icon, std::nullopt));
  }
  state.counters["input_bytes"] = static_cast<double>(png.size());
}

void decode_large_reference(benchmark::State& state) {
  const auto& png = large_png();
  for (auto _ : state) {
    int w, h, n;
    unsigned char* p = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
    benchmark::DoNotOptimize(p);
    stbi_image_free(p);
  }
}

void refuse_huge_header(benchmark::State& state) {
  std::vector<std::uint8_t> png;
  const std::uint8_t pixel[4] = {1, 2, 3, 255};
  stbi_write_png_to_func(append, &png, 1, 1, 4, pixel, 4);
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(60000u >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(60000u >> (24 - 8 * i));
  }
  for (auto _ : state) benchmark::DoNotOptimize(deck::normalize_icon(png));
}

BENCHMARK(store_large_icon)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_large_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(refuse_huge_header)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCH_MAIN(bench::ratio("validate a 1×3×12 deck configuration", bench::time_of("validate/small_1x3x12"),
                        "no like reference: a strict parse of its file text", bench::time_of("parse_reference/small_1x3x12")),
           bench::ratio("validate the largest (32×32×128) configuration", bench::time_of("validate/largest_32x32x128"),
                        "no like reference: a strict parse of its file text",
                        bench::time_of("parse_reference/largest_32x32x128")),
           bench::ratio("page selection, state-lock time", bench::time_of("page_select_lock_time"),
                        "the same profiles serialised, written and copied by hand", bench::time_of("bare_write_reference")),
           bench::ratio("a 4096×4096 PNG stored as an icon", bench::time_of("store_large_icon"),
                        "no like reference: stb's decode alone", bench::time_of("decode_large_reference")),
           bench::bound("refusal of a PNG header declaring 60000×60000", bench::time_of("refuse_huge_header"),
                        "no reference", bench::kNoGoal, "µs"))
