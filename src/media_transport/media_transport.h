// Media packets: every binary payload between the desktop and a paired device (a WebSocket
// binary message, or the payload of a cable frame that starts with the magic). A fixed 24-byte
// big-endian header, then the payload:
//
//   offset 0  4 bytes  magic "OLMP"
//   offset 4  1 byte   kind (0 to 6)
//   offset 5  1 byte   sub-kind (0 to 4)
//   offset 6  2 bytes  flags
//   offset 8  4 bytes  payload length
//   offset 12 4 bytes  sequence
//   offset 16 8 bytes  timestamp, microseconds since 1970-01-01T00:00:00Z
//   offset 24          payload
//
// This module knows the layout only, not what the payloads mean.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

namespace media_transport {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::array<std::uint8_t, 4> kMagic = {'O', 'L', 'M', 'P'};
inline constexpr std::uint32_t kMagicValue = 0x4F4C4D50;  // "OLMP" read big-endian

inline constexpr std::uint8_t kMaxKind = 6;
inline constexpr std::uint8_t kMaxSubKind = 4;

// Kinds (byte 4).
inline constexpr std::uint8_t kKindNone = 0;         // defined by nobody; decodes, handled by nobody
inline constexpr std::uint8_t kKindCameraVideo = 1;  // device: one H.264 access unit of its camera
inline constexpr std::uint8_t kKindMicrophone = 2;   // device: microphone samples with their PCM header
inline constexpr std::uint8_t kKindScreenVideo = 3;  // desktop: one Annex-B H.264 access unit of a second screen
inline constexpr std::uint8_t kKindTouch = 4;        // device: JSON text of one touch input
inline constexpr std::uint8_t kKindCursor = 5;       // desktop: cursor position or picture
inline constexpr std::uint8_t kKindSpeaker = 6;      // desktop: speaker samples with their PCM header

// Sub-kinds (byte 5) the desktop gives meaning to.
inline constexpr std::uint8_t kSubKindScreenDelta = 0;
inline constexpr std::uint8_t kSubKindScreenKeyframe = 1;
inline constexpr std::uint8_t kSubKindCursorPosition = 0;
inline constexpr std::uint8_t kSubKindCursorImage = 2;

// Flag bits (bytes 6-7). The desktop sets them on screen video only and reads none.
inline constexpr std::uint16_t kFlagKeyframe = 0x0001;
inline constexpr std::uint16_t kFlagScreenVideo = 0x0004;

// Why a byte string is not a media packet. Each case carries what was seen; receivers drop
// such packets silently, so there is no message text.
struct TooShort {
  std::size_t needed = kHeaderSize;
  std::size_t actual = 0;
  bool operator==(const TooShort&) const = default;
};
struct BadMagic {
  std::uint32_t value = 0;  // the first four bytes read big-endian
  bool operator==(const BadMagic&) const = default;
};
struct UnknownKind {
  std::uint8_t kind = 0;
  bool operator==(const UnknownKind&) const = default;
};
struct UnknownSubKind {
  std::uint8_t sub_kind = 0;
  bool operator==(const UnknownSubKind&) const = default;
};
struct Truncated {
  std::uint64_t needed = 0;  // 24 plus the payload length of the header
  std::size_t actual = 0;
  bool operator==(const Truncated&) const = default;
};
using DecodeError = std::variant<TooShort, BadMagic, UnknownKind, UnknownSubKind, Truncated>;

struct MediaPacket {
  std::uint32_t magic = kMagicValue;
  std::uint8_t kind = 0;
  std::uint8_t sub_kind = 0;
  std::uint16_t flags = 0;
  std::uint32_t payload_length = 0;  // as carried in the header; equals payload.size() after decode
  std::uint32_t sequence = 0;
  std::uint64_t timestamp = 0;  // microseconds since the Unix epoch
  std::vector<std::uint8_t> payload;

  bool operator==(const MediaPacket&) const = default;

  // A packet to send: the magic, and a payload length equal to the payload's.
  static MediaPacket make(std::uint8_t kind, std::uint8_t sub_kind, std::uint16_t flags, std::uint32_t sequence,
                          std::uint64_t timestamp, std::vector<std::uint8_t> payload);

  // Screen video (kind 3): sub-kind 1 and flags 0x0005 for a keyframe, sub-kind 0 and flags
  // 0x0004 otherwise; the sequence is the frame number of the stream.
  static MediaPacket screen_video(bool keyframe, std::uint32_t frame_number, std::uint64_t capture_time,
                                  std::vector<std::uint8_t> annex_b);
  // Cursor update (kind 5): sub-kind kSubKindCursorPosition or kSubKindCursorImage, flags 0.
  static MediaPacket cursor(std::uint8_t sub_kind, std::uint32_t sequence, std::uint64_t send_time,
                            std::vector<std::uint8_t> payload);
  // Speaker samples (kind 6): sub-kind 0, flags 0.
  static MediaPacket speaker(std::uint32_t sequence, std::uint64_t send_time, std::vector<std::uint8_t> pcm);

  // Checks, in this order, stopping at the first failure: at least 24 bytes, the magic, kind
  // at most 6, sub-kind at most 4, at least 24 plus payload-length bytes. The payload is
  // copied; bytes after it are ignored. Never reads past the end of `bytes`.
  static std::expected<MediaPacket, DecodeError> decode(std::span<const std::uint8_t> bytes);

  // Exactly 24 + payload.size() bytes in the wire layout. The magic and the payload length
  // written are always "OLMP" and payload.size(), whatever the two fields hold, so a packet
  // whose fields were filled by hand cannot announce a length it does not carry. The payload
  // must be shorter than 4 GiB.
  static std::vector<std::uint8_t> encode(const MediaPacket& packet);
};

// A received packet read in place: the header's fields, and its payload as a view into the
// bytes it was decoded from (which must outlive it). Same checks as MediaPacket::decode.
struct MediaPacketView {
  std::uint32_t magic = kMagicValue;
  std::uint8_t kind = 0;
  std::uint8_t sub_kind = 0;
  std::uint16_t flags = 0;
  std::uint32_t payload_length = 0;
  std::uint32_t sequence = 0;
  std::uint64_t timestamp = 0;
  std::span<const std::uint8_t> payload;

  static std::expected<MediaPacketView, DecodeError> decode(std::span<const std::uint8_t> bytes);
};

// True when `bytes` holds at least 4 bytes and they are "OLMP". A cable frame payload that
// passes this test is a media packet, any other one is JSON text.
bool has_magic(std::span<const std::uint8_t> bytes);

// Microseconds since the Unix epoch on the system clock (support::system_now); 0 when the
// clock reads earlier than the epoch.
std::uint64_t now_micros();

// Speaker audio older than this is not sent any more.
inline constexpr std::uint64_t kSpeakerMaxAgeMicros = 60'000;

// True for a media packet of at least 24 bytes with the media magic, kind 6 (speaker) and a
// sub-kind of at most 4 whose time stamp lies more than 60 ms before `now_micros` (a time stamp
// in the future counts as age 0).
bool speaker_packet_expired(std::span<const std::uint8_t> packet, std::uint64_t now_micros);

}  // namespace media_transport
