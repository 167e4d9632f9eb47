// The PCM payload of microphone (kind 2) and speaker (kind 6) media packets: a 12-byte
// big-endian header (48000 Hz, 1 channel, format 1 = signed 16-bit, reserved 0, session id)
// followed by 1 to 960 signed 16-bit little-endian mono samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media_transport/media_transport.h"
#include "support/result.h"

namespace camera_audio {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kPcmHeaderSize = 12;
inline constexpr std::size_t kMaxSampleBytes = 1920;  // 960 samples, 20 ms
inline constexpr std::size_t kMinPayloadSize = kPcmHeaderSize + 2;
inline constexpr std::size_t kMaxPayloadSize = kPcmHeaderSize + kMaxSampleBytes;
// Speaker packets older than this are not sent any more.
using media_transport::kSpeakerMaxAgeMicros;

// True when the payload has 14..1932 bytes, an even length, exactly the header values above
// (reserved included) and a session id other than 0.
bool pcm_well_formed(std::span<const std::uint8_t> payload);

// The session id of a payload of at least 12 bytes (0 for a shorter one).
std::uint32_t pcm_session_id(std::span<const std::uint8_t> payload);

// The header for `session_id` followed by `samples`; "Invalid audio samples" for an odd or
// empty sample block, more than 1920 bytes, or session id 0.
support::Result<std::vector<std::uint8_t>> encode_pcm(std::span<const std::uint8_t> samples, std::uint32_t session_id);

// media_transport::speaker_packet_expired against a given time, and against the system clock
// (false when the clock reads before 1970).
using media_transport::speaker_packet_expired;
bool speaker_packet_expired(std::span<const std::uint8_t> packet);

}  // namespace camera_audio
