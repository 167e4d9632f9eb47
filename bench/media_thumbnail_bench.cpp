// The cover thumbnail of older phones (decode, Lanczos-3 scale and crop to 96 x 96, PNG
// encode) of a 1200 x 1200 JPEG, the size of the covers the music search gives, beside stb's
// decode alone of the same bytes in the same run. "decode_ratio" is the thumbnail's time over
// the decode's, both measured in the same loop (goal: at most 3).
#include <benchmark/benchmark.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/goals.h"
#include "media/blackberry.h"

namespace {

void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// A 1200 x 1200 JPEG (quality 90) with gradients, a pattern and an edge.
const std::vector<std::uint8_t>& cover_jpeg() {
  static const std::vector<std::uint8_t> jpeg = [] {
    constexpr int side = 1200;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 3);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * side + x) * 3];
        p[0] = static_cast<std::uint8_t>(x * 255 / side);
        p[1] = static_cast<std::uint8_t>(x < y ? 220 : 30);
        p[2] = static_cast<std::uint8_t>(((x / 9) + (y / 9)) % 2 ? 200 : 40);
      }
    std::vector<std::uint8_t> out;
    stbi_write_jpg_to_func(append, &out, side, side, 3, pixels.data(), 90);
    return out;
  }();
  return jpeg;
}

bool decode_only(const std::vector<std::uint8_t>& bytes) {
  int w = 0, h = 0, n = 0;
  unsigned char* p = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
  benchmark::DoNotOptimize(p);
  stbi_image_free(p);
  return p != nullptr;
}

void thumbnail_1200_jpeg(benchmark::State& state) {
  const auto& jpeg = cover_jpeg();
  for (auto _ : state) {
    auto png = media::blackberry_artwork_thumbnail(jpeg);
    if (!png) {
      state.SkipWithError("no thumbnail");
      break;
    }
    benchmark::DoNotOptimize(png);
  }
  state.counters["input_bytes"] = static_cast<double>(jpeg.size());
}

void decode_1200_jpeg_reference(benchmark::State& state) {
  const auto& jpeg = cover_jpeg();
  for (auto _ : state) {
    if (!decode_only(jpeg)) {
      state.SkipWithError("no decode");
      break;
    }
  }
}

// Both in one loop, alternating, so the ratio is taken under the same machine load.
void thumbnail_over_decode(benchmark::State& state) {
  const auto& jpeg = cover_jpeg();
  double thumb = 0, decode = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(media::blackberry_artwork_thumbnail(jpeg));
    auto t1 = std::chrono::steady_clock::now();
    decode_only(jpeg);
    auto t2 = std::chrono::steady_clock::now();
    thumb += std::chrono::duration<double>(t1 - t0).count();
    decode += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["decode_ratio"] = decode > 0 ? thumb / decode : 0;
}

BENCHMARK(thumbnail_1200_jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_1200_jpeg_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(thumbnail_over_decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_MAIN(bench::bound("96×96 thumbnail of a 1200×1200 JPEG", bench::counter_of("thumbnail_over_decode", "decode_ratio"),
                        "stb decode alone, alternating in one loop", 3, "×"))
