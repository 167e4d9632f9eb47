#include "media_transport/media_transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "support/clock.h"

namespace media_transport {

namespace {

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint64_t read_u64(const std::uint8_t* p) { return (std::uint64_t{read_u32(p)} << 32) | read_u32(p + 4); }

void write_be(std::uint8_t* p, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

}  // namespace

MediaPacket MediaPacket::make(std::uint8_t kind, std::uint8_t sub_kind, std::uint16_t flags, std::uint32_t sequence,
                              std::uint64_t timestamp, std::vector<std::uint8_t> payload) {
  MediaPacket p;
  p.kind = kind;
  p.sub_kind = sub_kind;
  p.flags = flags;
  p.payload_length = static_cast<std::uint32_t>(payload.size());
  p.sequence = sequence;
  p.timestamp = timestamp;
  p.payload = std::move(payload);
  return p;
}

MediaPacket MediaPacket::screen_video(bool keyframe, std::uint32_t frame_number, std::uint64_t capture_time,
                                      std::vector<std::uint8_t> annex_b) {
  return make(kKindScreenVideo, keyframe ? kSubKindScreenKeyframe : kSubKindScreenDelta,
              static_cast<std::uint16_t>(kFlagScreenVideo | (keyframe ? kFlagKeyframe : 0)), frame_number,
              capture_time, std::move(annex_b));
}

MediaPacket MediaPacket::cursor(std::uint8_t sub_kind, std::uint32_t sequence, std::uint64_t send_time,
                                std::vector<std::uint8_t> payload) {
  return make(kKindCursor, sub_kind, 0, sequence, send_time, std::move(payload));
}

MediaPacket MediaPacket::speaker(std::uint32_t sequence, std::uint64_t send_time, std::vector<std::uint8_t> pcm) {
  return make(kKindSpeaker, 0, 0, sequence, send_time, std::move(pcm));
}

std::expected<MediaPacketView, DecodeError> MediaPacketView::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::unexpected(DecodeError{TooShort{kHeaderSize, bytes.size()}});
  const std::uint8_t* h = bytes.data();
  const std::uint32_t magic = read_u32(h);
  if (magic != kMagicValue) return std::unexpected(DecodeError{BadMagic{magic}});
  if (h[4] > kMaxKind) return std::unexpected(DecodeError{UnknownKind{h[4]}});
  if (h[5] > kMaxSubKind) return std::unexpected(DecodeError{UnknownSubKind{h[5]}});
  const std::uint32_t length = read_u32(h + 8);
  // 64-bit arithmetic: 24 + a length near 2^32 must not wrap.
  const std::uint64_t needed = std::uint64_t{kHeaderSize} + length;
  if (bytes.size() < needed) return std::unexpected(DecodeError{Truncated{needed, bytes.size()}});

  MediaPacketView p;
  p.magic = magic;
  p.kind = h[4];
  p.sub_kind = h[5];
  p.flags = read_u16(h + 6);
  p.payload_length = length;
  p.sequence = read_u32(h + 12);
  p.timestamp = read_u64(h + 16);
  p.payload = bytes.subspan(kHeaderSize, length);
  return p;
}

std::expected<MediaPacket, DecodeError> MediaPacket::decode(std::span<const std::uint8_t> bytes) {
  auto view = MediaPacketView::decode(bytes);
  if (!view) return std::unexpected(std::move(view.error()));
  MediaPacket p;
  p.magic = view->magic;
  p.kind = view->kind;
  p.sub_kind = view->sub_kind;
  p.flags = view->flags;
  p.payload_length = view->payload_length;
  p.sequence = view->sequence;
  p.timestamp = view->timestamp;
  p.payload.assign(view->payload.begin(), view->payload.end());
  return p;
}

std::vector<std::uint8_t> MediaPacket::encode(const MediaPacket& packet) {
  std::vector<std::uint8_t> out(kHeaderSize + packet.payload.size());
  std::uint8_t* h = out.data();
  std::copy(kMagic.begin(), kMagic.end(), h);
  h[4] = packet.kind;
  h[5] = packet.sub_kind;
  write_be(h + 6, packet.flags, 2);
  write_be(h + 8, static_cast<std::uint32_t>(packet.payload.size()), 4);
  write_be(h + 12, packet.sequence, 4);
  write_be(h + 16, packet.timestamp, 8);
  if (!packet.payload.empty()) std::memcpy(h + kHeaderSize, packet.payload.data(), packet.payload.size());
  return out;
}

bool has_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

std::uint64_t now_micros() {
  const auto since_epoch = support::system_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

bool speaker_packet_expired(std::span<const std::uint8_t> packet, std::uint64_t now_micros) {
  if (packet.size() < kHeaderSize || !has_magic(packet)) return false;
  if (packet[4] != kKindSpeaker || packet[5] > kMaxSubKind) return false;
  std::uint64_t stamp = 0;
  for (std::size_t i = 16; i < 24; ++i) stamp = (stamp << 8) | packet[i];
  const std::uint64_t age = now_micros > stamp ? now_micros - stamp : 0;
  return age > kSpeakerMaxAgeMicros;
}

}  // namespace media_transport
