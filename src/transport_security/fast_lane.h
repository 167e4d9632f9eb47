// The encrypted fast lane: the registry of live fast-lane sessions, the offer handed to a
// reliable connection, and the decryption of datagrams into checked records, each standing for
// the JSON message the reliable connection would have carried.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace transport_security {

struct CipherContextFree {
  void operator()(evp_cipher_ctx_st* ctx) const noexcept;
};
// An OpenSSL cipher context; keyed once, given a fresh nonce per datagram.
using CipherContext = std::unique_ptr<evp_cipher_ctx_st, CipherContextFree>;
// An OpenSSL MAC context; keyed once, started again from its key for each message.
struct MacContextFree {
  void operator()(evp_mac_ctx_st* ctx) const noexcept;
};
using MacContext = std::unique_ptr<evp_mac_ctx_st, MacContextFree>;

using SessionId = std::array<std::uint8_t, 16>;
using SessionKey = std::array<std::uint8_t, 32>;
using NoncePrefix = std::array<std::uint8_t, 4>;
using Acknowledgement = std::array<std::uint8_t, 45>;

// Anti-replay state of one datagram family: the newest accepted sequence and a bitmap whose
// bit i stands for sequence newest - i.
struct ReplayWindow {
  std::uint64_t newest = 0;
  std::uint64_t bitmap = 0;
};

struct FastLaneSession {
  std::string device_token;
  std::string connection_id;
  SessionKey key{};
  NoncePrefix nonce_prefix{};
  std::chrono::steady_clock::time_point expires_at;
  ReplayWindow trackpad;  // kinds 1, 2, 3, 7
  ReplayWindow gamepad;   // kind 8
  ReplayWindow touch;     // kind 9
  // "BQT4" sub-keys, derived from the key when the session is issued.
  SessionKey authentication_key{};
  SessionKey encryption_key{};
  // AES-256-GCM contexts for opening datagrams and sealing acknowledgements, keyed with `key`
  // on first use so that each datagram only sets its nonce. Touched only under the fast-lane
  // lock (or by the session's sole owner).
  mutable CipherContext gcm_open;
  mutable CipherContext gcm_seal;
  // "BQT4" HMAC-SHA256 contexts keyed with `authentication_key` and with `key` on first use,
  // so that each datagram's MACs reuse the prepared key instead of setting one up. Touched only
  // under the fast-lane lock (or by the session's sole owner).
  mutable MacContext authentication_mac;
  mutable MacContext key_mac;
};

// What a reliable connection is handed: the three secrets in standard base64 and the fixed
// parameters of the lane.
struct FastLaneOffer {
  std::string session_id;    // base64 of 16 bytes
  std::string key;           // base64 of 32 bytes
  std::string nonce_prefix;  // base64 of 4 bytes
  std::uint16_t port = 4181;
  std::uint64_t expires_in_seconds = 1800;
  std::string protocol;

  // {"expiresInSeconds","key","noncePrefix","port","protocol","sessionId"}
  nlohmann::json serialize() const;
};

// {"type":"transport.ready","reliable": reliable,"fastLane": offer}. Cable sessions use
// reliable "usb", WebSocket sessions on the TLS listener "wss-pinned".
nlohmann::json transport_ready_message(const FastLaneOffer& offer, std::string_view reliable);

// The plaintext of an authentic datagram, read and checked. Trackpad kinds: 1 contact,
// 2 move, 3 scroll, 7 system gesture.
struct FastLaneTrackpadRecord {
  std::uint8_t kind = 0;
  float x = 0;  // within [-10000, 10000]
  float y = 0;
  std::uint8_t fingers = 0;
  std::uint8_t natural = 0;  // scroll: 0 not given, 1 on, 2 off; 0 for the other kinds
};

// Kind 8. Axes as sent (-32768 to 32767), triggers 0 to 255.
struct FastLaneGamepadRecord {
  std::uint16_t buttons = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  std::uint8_t left_trigger = 0, right_trigger = 0;
};

// Kind 9. Coordinates within [0, 1], action 0 down, 1 move, 2 up, 3 cancel.
struct FastLaneTouchRecord {
  float x = 0;
  float y = 0;
  std::uint8_t pressure = 0;
  std::uint8_t action = 0;
};

struct FastLaneRecord {
  std::uint64_t seq = 0;
  std::variant<FastLaneTrackpadRecord, FastLaneGamepadRecord, FastLaneTouchRecord> body;
};

// The message the reliable connection would have carried for the record: a "trackpad.event",
// "gamepad.state" or "touch.input" object.
nlohmann::json fast_lane_message(const FastLaneRecord& record);

struct DecryptedFastLanePacket {
  std::string device_token;
  FastLaneRecord record;
  Acknowledgement acknowledgement{};

  nlohmann::json message() const { return fast_lane_message(record); }
};

// The desktop's table of live fast-lane sessions, behind its own lock (the fast-lane lock).
// Never take it while holding the state lock, nor the state lock while holding it. Shared by
// reference count; every member is safe to call from any thread.
class FastLaneRegistry {
 public:
  // A fresh session for `device_token` on the reliable connection `connection_id`, usable
  // for 1800 s. Expired sessions are purged; older sessions of the same connection stay.
  FastLaneOffer issue(std::string_view device_token, std::string_view connection_id);

  // Remove every session of that device token / connection id. No expiry purge.
  void revoke_token(std::string_view device_token);
  void revoke_connection(std::string_view connection_id);

  // Authenticates, decrypts, replay-checks and validates one datagram. Nothing on any
  // failure. Expired sessions are purged first.
  std::optional<DecryptedFastLanePacket> decrypt(std::span<const std::uint8_t> datagram);
  // The same into `out`, whose storage (the device token's) is reused: true with `out`
  // filled, false (and `out` left unspecified) where decrypt gives nothing.
  bool decrypt_into(std::span<const std::uint8_t> datagram, DecryptedFastLanePacket& out);

  // Number of sessions held (expired ones included until the next purge).
  std::size_t session_count() const;

 private:
  void purge_expired_locked(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  std::map<SessionId, FastLaneSession> sessions_;
  // No session expires before this: a purge before it would find nothing to remove.
  std::chrono::steady_clock::time_point earliest_expiry_ = std::chrono::steady_clock::time_point::max();
};

// The replay rule. Accepts a sequence newer than any seen, or one up to 63 older that was not
// seen yet; updates the window when it accepts.
bool accept_sequence(std::uint64_t& newest, std::uint64_t& bitmap, std::uint64_t sequence);

// The 45-byte acknowledgement of a datagram; nothing when both flags are set or for touch in
// CBC ("BQT4") mode.
std::optional<Acknowledgement> encrypted_acknowledgement(const SessionId& session_id, std::uint64_t sequence,
                                                         const FastLaneSession& session, bool is_gamepad, bool is_touch,
                                                         bool cbc_mode);

// HMAC-SHA256(session key, label) and HMAC-SHA256(key, bytes).
SessionKey legacy_subkey(std::span<const std::uint8_t, 32> session_key, std::span<const std::uint8_t> label);
std::array<std::uint8_t, 32> legacy_hmac(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> bytes);

// Names of the set bits of a gamepad button mask, lowest bit first.
std::vector<std::string> decode_gamepad_buttons(std::uint16_t mask);

// Standard base64 (RFC 4648, "+" "/" and "=" padding), and its strict inverse.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace transport_security
