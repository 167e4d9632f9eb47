// The cable frame reader on an arbitrary byte stream. The first input byte picks the chunk
// size; the rest is the stream. Checks that every payload is within the length limits, that
// the stream is reassembled the same whatever the chunking, and that writing the payloads back
// reproduces the stream up to where the reader stopped.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cable_transport/cable_frame.h"

namespace {

struct Outcome {
  std::vector<std::vector<std::uint8_t>> payloads;
  std::optional<std::string> error;
  bool mid_frame = false;
};

Outcome read_all(std::span<const std::uint8_t> stream, std::size_t chunk) {
  cable_transport::FrameReader reader(cable_transport::kInvalidAndroidFrameLength);
  Outcome out;
  while (!stream.empty()) {
    const std::size_t n = std::min(chunk, stream.size());
    std::span<const std::uint8_t> in = stream.first(n);
    stream = stream.subspan(n);
    for (;;) {
      auto r = reader.next(in);
      if (!r) {
        out.error = r.error();
        return out;
      }
      if (!*r) break;
      out.payloads.push_back(std::move(**r));
    }
    if (!in.empty()) std::abort();
  }
  out.mid_frame = reader.mid_frame();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t{data[0]} % 17 + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  const Outcome whole = read_all(stream, stream.size() + 1);
  const Outcome pieces = read_all(stream, chunk);
  if (whole.payloads != pieces.payloads || whole.error != pieces.error || whole.mid_frame != pieces.mid_frame)
    std::abort();
  if (whole.error && *whole.error != cable_transport::kInvalidAndroidFrameLength) std::abort();

  std::vector<std::uint8_t> rewritten;
  for (const auto& p : whole.payloads) {
    if (!cable_transport::frame_length_valid(p.size())) std::abort();
    if (!cable_transport::append_frame(rewritten, p)) std::abort();
  }
  if (rewritten.size() > stream.size()) std::abort();
  if (!std::equal(rewritten.begin(), rewritten.end(), stream.begin())) std::abort();
  return 0;
}
