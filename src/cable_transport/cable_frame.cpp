#include "cable_transport/cable_frame.h"

#include <algorithm>
#include <utility>

#include "media_transport/media_transport.h"

namespace cable_transport {

support::Result<std::array<std::uint8_t, kFrameHeaderSize>> frame_header(std::size_t payload_size) {
  if (payload_size == 0) return support::fail("cable frame payload is empty");
  if (payload_size > kMaxFramePayload)
    return support::fail("cable frame payload of " + std::to_string(payload_size) + " bytes exceeds the limit of " +
                         std::to_string(kMaxFramePayload) + " bytes");
  const auto n = static_cast<std::uint32_t>(payload_size);
  return std::array<std::uint8_t, kFrameHeaderSize>{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

support::Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  if (auto s = append_frame(out, payload); !s) return support::fail(std::move(s.error()));
  return out;
}

support::Status append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
  auto header = frame_header(payload.size());
  if (!header) return support::fail(std::move(header.error()));
  out.reserve(out.size() + kFrameHeaderSize + payload.size());
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return support::ok();
}

std::chrono::milliseconds frame_write_budget(std::size_t payload_size) {
  const auto extra = static_cast<std::uint64_t>(payload_size) * 1000 / 2'097'152;
  return std::chrono::milliseconds(2000 + static_cast<std::chrono::milliseconds::rep>(extra));
}

bool is_media_payload(std::span<const std::uint8_t> payload) { return media_transport::has_magic(payload); }

FrameReader::FrameReader(std::string_view invalid_length_error) : invalid_length_error_(invalid_length_error) {}

support::Result<std::optional<std::vector<std::uint8_t>>> FrameReader::next(std::span<const std::uint8_t>& input) {
  if (failed_) return support::fail(invalid_length_error_);
  while (!input.empty()) {
    if (header_fill_ < kFrameHeaderSize) {
      const std::size_t take = std::min(kFrameHeaderSize - header_fill_, input.size());
      std::copy_n(input.begin(), take, header_.begin() + header_fill_);
      header_fill_ += take;
      input = input.subspan(take);
      if (header_fill_ < kFrameHeaderSize) break;
      expected_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                  (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
      if (!frame_length_valid(expected_)) {
        failed_ = true;
        return support::fail(invalid_length_error_);
      }
      payload_.clear();
    }
    const std::size_t take = std::min<std::size_t>(expected_ - payload_.size(), input.size());
    // Memory follows the bytes that actually arrived, not the length a peer announced: grow
    // geometrically, never beyond the frame. The first room is at least one read's worth, so a
    // frame of up to that size that arrives in two pieces is not moved when its second comes.
    if (payload_.size() + take > payload_.capacity())
      payload_.reserve(std::min<std::size_t>(
          expected_, std::max({payload_.size() + take, 2 * payload_.capacity(), kFirstPayloadRoom})));
    payload_.insert(payload_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (payload_.size() == expected_) {
      header_fill_ = 0;
      expected_ = 0;
      return std::optional<std::vector<std::uint8_t>>(std::exchange(payload_, {}));
    }
  }
  return std::optional<std::vector<std::uint8_t>>();
}

std::string_view FrameReader::end_of_stream_error() const {
  return header_fill_ == kFrameHeaderSize ? kFailedToFillWholeBuffer : kUnexpectedEndOfFile;
}

}  // namespace cable_transport
