// Cable frames through the incremental reader, fed in 64 KiB chunks as a USB bulk read
// delivers them: small JSON texts (frames/s) and 64 KiB media frames (MB/s). Each figure sits
// beside a bare memcpy of the same bytes in the same chunks, the floor any reader that copies
// its payloads out of the read buffer can reach.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cable_transport/cable_frame.h"
#include "media_transport/media_transport.h"

namespace {

constexpr std::size_t kChunk = 65'536;

struct Stream {
  std::vector<std::uint8_t> bytes;
  std::size_t frames = 0;
};

Stream small_json_stream() {
  const std::string text =
      R"({"type":"trackpad.event","event":"move","dx":3.25,"dy":-1.5,"timestamp":1765000000123})";
  Stream s;
  for (int i = 0; i < 4096; ++i) {
    (void)cable_transport::append_frame(s.bytes, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ++s.frames;
  }
  return s;
}

Stream media_stream() {
  Stream s;
  std::vector<std::uint8_t> payload(65'536 - media_transport::kHeaderSize);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  for (std::uint32_t i = 0; i < 64; ++i) {
    const auto packet = media_transport::MediaPacket::encode(media_transport::MediaPacket::screen_video(i == 0, i, 0, payload));
    (void)cable_transport::append_frame(s.bytes, packet);
    ++s.frames;
  }
  return s;
}

void run_reader(benchmark::State& state, const Stream& s) {
  for (auto _ : state) {
    cable_transport::FrameReader reader;
    std::size_t delivered = 0;
    for (std::size_t off = 0; off < s.bytes.size(); off += kChunk) {
      std::span<const std::uint8_t> in(s.bytes.data() + off, std::min(kChunk, s.bytes.size() - off));
      for (;;) {
        auto frame = reader.next(in);
        if (!frame || !*frame) break;
        benchmark::DoNotOptimize((*frame)->data());
        ++delivered;
      }
    }
    if (delivered != s.frames) state.SkipWithError("reader lost frames");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

void run_memcpy(benchmark::State& state, const Stream& s) {
  std::vector<std::uint8_t> dest(kChunk);
  for (auto _ : state) {
    for (std::size_t off = 0; off < s.bytes.size(); off += kChunk) {
      const std::size_t n = std::min(kChunk, s.bytes.size() - off);
      std::memcpy(dest.data(), s.bytes.data() + off, n);
      benchmark::DoNotOptimize(dest.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

const Stream& small() {
  static const Stream s = small_json_stream();
  return s;
}
const Stream& media() {
  static const Stream s = media_stream();
  return s;
}

void BM_FrameReader_SmallJson(benchmark::State& state) { run_reader(state, small()); }
void BM_Reference_Memcpy_SmallJson(benchmark::State& state) { run_memcpy(state, small()); }
void BM_FrameReader_Media64KiB(benchmark::State& state) { run_reader(state, media()); }
void BM_Reference_Memcpy_Media64KiB(benchmark::State& state) { run_memcpy(state, media()); }

}  // namespace

BENCHMARK(BM_FrameReader_SmallJson);
BENCHMARK(BM_Reference_Memcpy_SmallJson);
BENCHMARK(BM_FrameReader_Media64KiB);
BENCHMARK(BM_Reference_Memcpy_Media64KiB);
