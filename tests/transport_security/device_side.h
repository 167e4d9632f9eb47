// The device's half of the fast lane, for tests: builds datagrams from an offer and computes
// the acknowledgement the desktop must answer with. Written from the wire format, with its
// own OpenSSL calls, so that it does not share the desktop's code paths.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport_security/fast_lane.h"
#include "transport_security/fast_lane_constants.h"

namespace device_side {

using Bytes = std::vector<std::uint8_t>;
namespace fl = transport_security::fast_lane;

struct Session {
  Bytes id, key, prefix;
};

inline Session from_offer(const transport_security::FastLaneOffer& offer) {
  auto id = transport_security::base64_decode(offer.session_id);
  auto key = transport_security::base64_decode(offer.key);
  auto prefix = transport_security::base64_decode(offer.nonce_prefix);
  if (!id || !key || !prefix) throw std::runtime_error("offer does not decode");
  return {*id, *key, *prefix};
}

inline void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_f32(Bytes& b, float f) {
  auto u = std::bit_cast<std::uint32_t>(f);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

inline Bytes trackpad_record(float x, float y, std::uint8_t fingers, std::uint8_t natural) {
  Bytes b;
  put_f32(b, x);
  put_f32(b, y);
  b.push_back(fingers);
  b.push_back(natural);
  return b;
}
inline Bytes touch_record(float x, float y, std::uint8_t pressure, std::uint8_t action) { return trackpad_record(x, y, pressure, action); }
inline Bytes gamepad_record(std::uint16_t buttons, std::int16_t lx, std::int16_t ly, std::int16_t rx, std::int16_t ry, std::uint8_t lt,
                            std::uint8_t rt) {
  Bytes b;
  put_u16(b, buttons);
  for (auto a : {lx, ly, rx, ry}) put_u16(b, static_cast<std::uint16_t>(a));
  b.push_back(lt);
  b.push_back(rt);
  return b;
}

inline Bytes header(const char* magic, std::uint8_t kind, const Session& s, std::uint64_t seq, std::uint8_t version = 1) {
  Bytes b(magic, magic + 4);
  b.push_back(version);
  b.push_back(kind);
  b.insert(b.end(), s.id.begin(), s.id.end());
  put_u64(b, seq);
  return b;
}

inline Bytes nonce(const Session& s, std::uint8_t mask, std::uint64_t seq) {
  Bytes n(s.prefix);
  n[0] ^= mask;
  put_u64(n, seq);
  return n;
}

inline std::uint8_t datagram_mask(std::uint8_t kind) {
  return kind == 8 ? fl::kGamepadDatagramMask : kind == 9 ? fl::kTouchDatagramMask : 0;
}
inline std::uint8_t ack_mask(std::uint8_t kind) {
  return kind == 8 ? fl::kGamepadAckMask : kind == 9 ? fl::kTouchAckMask : fl::kTrackpadAckMask;
}

// AES-256-GCM seal: ciphertext then the 16-byte tag.
inline Bytes gcm_seal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

inline Bytes hmac(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}
inline Bytes label(std::string_view s) { return Bytes(s.begin(), s.end()); }

// "BQT3": header, then the sealed record.
inline Bytes bqt3(const Session& s, std::uint8_t kind, std::uint64_t seq, const Bytes& record, const char* magic = "BQT3",
                  std::uint8_t version = 1) {
  Bytes d = header(magic, kind, s, seq, version);
  Bytes sealed = gcm_seal(s.key, nonce(s, datagram_mask(kind), seq), d, record);
  d.insert(d.end(), sealed.begin(), sealed.end());
  return d;
}

// "BQT4": header, one CBC block of the padded record, the truncated HMAC of the first 46 bytes.
// `padded` overrides the block's plaintext (to forge bad padding with a valid tag).
inline Bytes bqt4(const Session& s, std::uint8_t kind, std::uint64_t seq, const Bytes& record, const Bytes* padded = nullptr) {
  Bytes block = padded ? *padded : record;
  if (!padded) {
    auto pad = static_cast<std::uint8_t>(16 - record.size());
    block.insert(block.end(), pad, pad);
  }
  Bytes enc_key = hmac(s.key, label(fl::kEncryptionLabel));
  Bytes auth_key = hmac(s.key, label(fl::kAuthenticationLabel));
  Bytes iv_in = label(fl::kIvLabel);
  iv_in.insert(iv_in.end(), s.prefix.begin(), s.prefix.end());
  iv_in.push_back(0);
  iv_in.push_back(kind == 8 ? 1 : 0);
  put_u64(iv_in, seq);
  Bytes iv = hmac(s.key, iv_in);
  iv.resize(16);

  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes ct(32);
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, enc_key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, ct.data(), &len, block.data(), 16);
  EVP_CIPHER_CTX_free(c);
  ct.resize(16);

  Bytes d = header("BQT4", kind, s, seq);
  d.insert(d.end(), ct.begin(), ct.end());
  Bytes tag = hmac(auth_key, d);
  d.insert(d.end(), tag.begin(), tag.begin() + 16);
  return d;
}

// The acknowledgement the desktop must send for a datagram of `kind` and `seq`.
inline Bytes expected_ack(const Session& s, std::uint8_t kind, std::uint64_t seq, bool cbc) {
  const char* magic = kind == 8 ? (cbc ? "BQG4" : "BQG3") : kind == 9 ? "BQT5" : (cbc ? "BQA4" : "BQA3");
  Bytes h(magic, magic + 4);
  h.push_back(1);
  h.insert(h.end(), s.id.begin(), s.id.end());
  put_u64(h, seq);
  Bytes tag;
  if (cbc) {
    tag = hmac(hmac(s.key, label(fl::kAuthenticationLabel)), h);
    tag.resize(16);
  } else {
    tag = gcm_seal(s.key, nonce(s, ack_mask(kind), seq), h, {});
  }
  h.insert(h.end(), tag.begin(), tag.end());
  return h;
}

}  // namespace device_side
