// Cable frames: the unit of both USB links, the same in both directions. A 4-byte big-endian
// payload length L (1 to 12,582,912), then L payload bytes; frames follow each other back to
// back with no magic, checksum or padding, and there is no resynchronisation after a bad
// length. A payload that begins with "OLMP" is a media packet, any other payload is JSON text.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace cable_transport {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::uint32_t kMaxFramePayload = 12'582'912;  // 0xC00000

// What each link reports when a stream announces a length of 0 or above kMaxFramePayload.
inline constexpr std::string_view kInvalidFrameLength = "invalid USB frame length";                  // iOS link
inline constexpr std::string_view kInvalidAndroidFrameLength = "invalid Android USB frame length";  // Android link
// What a stream reader reports when the stream ends between frames or inside a length prefix,
// and when it ends inside a payload.
inline constexpr std::string_view kUnexpectedEndOfFile = "unexpected end of file";
inline constexpr std::string_view kFailedToFillWholeBuffer = "failed to fill whole buffer";

// True when a frame may announce `length` payload bytes.
constexpr bool frame_length_valid(std::uint64_t length) { return length >= 1 && length <= kMaxFramePayload; }

// The 4-byte length prefix of a frame carrying `payload_size` bytes. Refuses a size the
// reader at the other end would refuse (0, or above kMaxFramePayload): such a frame would
// make the device drop the link.
support::Result<std::array<std::uint8_t, kFrameHeaderSize>> frame_header(std::size_t payload_size);

// Length prefix and payload as one byte vector; refuses what frame_header refuses.
support::Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> payload);

// Appends one frame to `out` (for writers that batch frames); on refusal `out` is unchanged.
support::Status append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload);

// Time a writer is allowed for one frame: 2000 ms plus floor(payload_size * 1000 / 2,097,152) ms.
std::chrono::milliseconds frame_write_budget(std::size_t payload_size);

// True when a frame payload is a media packet (at least 4 bytes, the first four "OLMP");
// every other payload is JSON text.
bool is_media_payload(std::span<const std::uint8_t> payload);

// Cuts a byte stream, delivered in chunks of any size, back into frame payloads. Each
// payload byte is copied from the chunk into the payload being assembled; a payload above
// 64 KiB may be moved as its room grows. A length of
// 0 or above kMaxFramePayload puts the reader into a failed state for good: from then on
// next() reports the same error and consumes nothing.
//
//   std::span<const std::uint8_t> in(chunk, n);
//   for (;;) {
//     auto frame = reader.next(in);
//     if (!frame) return fail(frame.error());  // the link's "invalid ... frame length"
//     if (!*frame) break;                      // chunk used up; read more
//     deliver(std::move(**frame));
//   }
class FrameReader {
 public:
  // `invalid_length_error` is the sentence the link reports for a bad length prefix
  // (kInvalidFrameLength or kInvalidAndroidFrameLength).
  explicit FrameReader(std::string_view invalid_length_error = kInvalidFrameLength);

  // Consumes bytes from the front of `input` until one payload is complete, and returns it;
  // `input` is left holding what follows it. Returns nullopt when `input` was used up without
  // completing a payload, or the error when a length prefix is refused.
  support::Result<std::optional<std::vector<std::uint8_t>>> next(std::span<const std::uint8_t>& input);

  bool failed() const { return failed_; }
  // True while part of a frame (some of its prefix or payload) is held.
  bool mid_frame() const { return header_fill_ > 0; }
  // The sentence for the stream ending now: kFailedToFillWholeBuffer inside a payload,
  // kUnexpectedEndOfFile otherwise (a stream reader that wants a next frame expects its prefix).
  // Once the reader has failed, its own error is the one to report instead.
  std::string_view end_of_stream_error() const;

 private:
  std::string invalid_length_error_;
  std::array<std::uint8_t, kFrameHeaderSize> header_{};
  std::size_t header_fill_ = 0;
  std::uint32_t expected_ = 0;  // payload length of the current frame, once its prefix is read
  // Room taken for a payload before its bytes have arrived, whatever length it announced.
  static constexpr std::size_t kFirstPayloadRoom = 65'536;
  std::vector<std::uint8_t> payload_;
  bool failed_ = false;
};

}  // namespace cable_transport
