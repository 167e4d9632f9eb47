// Fixed values of the encrypted fast lane. A device application must use exactly the same
// values: they are part of the wire format, and changing any of them breaks every device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace transport_security::fast_lane {

// The published fast-lane port (P+4 for the default plain port 4177) and session lifetime.
inline constexpr std::uint16_t kOfferPort = 4181;
inline constexpr std::uint64_t kSessionLifetimeSeconds = 1800;
inline constexpr std::string_view kProtocol = "BQT3-AES256-GCM+BQT4-AES256-CBC-HMAC-SHA256";

inline constexpr std::size_t kSessionIdBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNoncePrefixBytes = 4;

// Datagram layout.
inline constexpr std::size_t kHeaderBytes = 30;  // magic 4, version 1, kind 1, session id 16, sequence 8
inline constexpr std::size_t kMinDatagramBytes = 46;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kAckBytes = 45;
inline constexpr std::size_t kReceiveBufferBytes = 256;
inline constexpr std::uint8_t kVersion = 1;

inline constexpr std::uint8_t kKindContact = 1;
inline constexpr std::uint8_t kKindMove = 2;
inline constexpr std::uint8_t kKindScroll = 3;
inline constexpr std::uint8_t kKindSystemGesture = 7;
inline constexpr std::uint8_t kKindGamepad = 8;
inline constexpr std::uint8_t kKindTouch = 9;

// "BQT3" mode: one-byte masks XORed into the first byte of the nonce prefix. Trackpad
// datagrams use the prefix unchanged; every other nonce family has its own non-zero mask, so
// no two nonces of one session and sequence coincide.
inline constexpr std::uint8_t kGamepadDatagramMask = 0x47;
inline constexpr std::uint8_t kTouchDatagramMask = 0x54;
inline constexpr std::uint8_t kTrackpadAckMask = 0xA1;
inline constexpr std::uint8_t kGamepadAckMask = 0xA2;
inline constexpr std::uint8_t kTouchAckMask = 0xA3;

// "BQT4" mode: labels of the sub-key derivations (HMAC-SHA256 keyed with the session key).
inline constexpr std::string_view kAuthenticationLabel = "Orbalune BQT4 authentication";
inline constexpr std::string_view kEncryptionLabel = "Orbalune BQT4 encryption";
inline constexpr std::string_view kIvLabel = "Orbalune BQT4 iv";

static_assert(kAuthenticationLabel.size() == 28);
static_assert(kEncryptionLabel.size() == 24);
static_assert(kIvLabel.size() == 16);
static_assert(kProtocol.size() == 43);

namespace detail {
constexpr bool masks_distinct() {
  constexpr std::array<std::uint8_t, 6> all{0, kGamepadDatagramMask, kTouchDatagramMask, kTrackpadAckMask, kGamepadAckMask, kTouchAckMask};
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j)
      if (all[i] == all[j]) return false;
  return true;
}
}  // namespace detail
static_assert(detail::masks_distinct(), "nonce masks must be non-zero and all different");

}  // namespace transport_security::fast_lane
