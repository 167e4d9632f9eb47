#include "camera_audio/pcm.h"

#include "media_transport/media_transport.h"

namespace camera_audio {
namespace {

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

}  // namespace

bool pcm_well_formed(std::span<const std::uint8_t> payload) {
  if (payload.size() < kMinPayloadSize || payload.size() > kMaxPayloadSize || payload.size() % 2 != 0) return false;
  return be32(payload, 0) == kSampleRate && payload[4] == 1 && payload[5] == 1 && payload[6] == 0 && payload[7] == 0 &&
         be32(payload, 8) != 0;
}

std::uint32_t pcm_session_id(std::span<const std::uint8_t> payload) {
  return payload.size() >= kPcmHeaderSize ? be32(payload, 8) : 0;
}

support::Result<std::vector<std::uint8_t>> encode_pcm(std::span<const std::uint8_t> samples, std::uint32_t session_id) {
  if (samples.empty() || samples.size() % 2 != 0 || samples.size() > kMaxSampleBytes || session_id == 0)
    return support::fail("Invalid audio samples");
  std::vector<std::uint8_t> out;
  out.reserve(kPcmHeaderSize + samples.size());
  put_be32(out, kSampleRate);
  out.push_back(1);
  out.push_back(1);
  out.push_back(0);
  out.push_back(0);
  put_be32(out, session_id);
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

bool speaker_packet_expired(std::span<const std::uint8_t> packet) {
  const std::uint64_t now = media_transport::now_micros();
  if (now == 0) return false;
  return speaker_packet_expired(packet, now);
}

}  // namespace camera_audio
