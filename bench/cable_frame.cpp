// Cable frames through the incremental reader, fed in 64 KiB chunks as a USB bulk read
// delivers them: small JSON texts (frames/s) and 64 KiB media frames (MB/s). Each figure sits
// beside a bare hand-written framer over the same chunks in the same run: the 4-byte length
// read (also when it is split between chunks), each payload copied into a vector of its own,
// as any reader that hands payloads on must, without the length checks and error sentences.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/goals.h"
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

void run_bare_framer(benchmark::State& state, const Stream& s) {
  for (auto _ : state) {
    std::uint8_t header[4];
    std::size_t header_fill = 0;
    std::uint32_t expected = 0;
    std::vector<std::uint8_t> payload;
    std::size_t delivered = 0;
    for (std::size_t off = 0; off < s.bytes.size(); off += kChunk) {
      const std::uint8_t* in = s.bytes.data() + off;
      std::size_t left = std::min(kChunk, s.bytes.size() - off);
      while (left > 0) {
        if (header_fill < 4) {
          const std::size_t take = std::min<std::size_t>(4 - header_fill, left);
          std::memcpy(header + header_fill, in, take);
          header_fill += take, in += take, left -= take;
          if (header_fill < 4) break;
          expected = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                     (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
          payload.reserve(expected);
        }
        const std::size_t take = std::min<std::size_t>(expected - payload.size(), left);
        payload.insert(payload.end(), in, in + take);
        in += take, left -= take;
        if (payload.size() == expected) {
          std::vector<std::uint8_t> frame = std::exchange(payload, {});
          benchmark::DoNotOptimize(frame.data());
          ++delivered;
          header_fill = 0;
        }
      }
    }
    if (delivered != s.frames) state.SkipWithError("bare framer lost frames");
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
void BM_Reference_BareFramer_SmallJson(benchmark::State& state) { run_bare_framer(state, small()); }
void BM_FrameReader_Media64KiB(benchmark::State& state) { run_reader(state, media()); }
void BM_Reference_BareFramer_Media64KiB(benchmark::State& state) { run_bare_framer(state, media()); }

}  // namespace

BENCHMARK(BM_FrameReader_SmallJson);
BENCHMARK(BM_Reference_BareFramer_SmallJson);
BENCHMARK(BM_FrameReader_Media64KiB);
BENCHMARK(BM_Reference_BareFramer_Media64KiB);

BENCH_MAIN(bench::ratio("small JSON cable frames through the incremental reader", bench::time_of("BM_FrameReader_SmallJson"),
                        "bare hand-written framer over the same chunks", bench::time_of("BM_Reference_BareFramer_SmallJson")),
           bench::ratio("64 KiB media cable frames through the incremental reader",
                        bench::time_of("BM_FrameReader_Media64KiB"), "bare hand-written framer over the same chunks",
                        bench::time_of("BM_Reference_BareFramer_Media64KiB")))
