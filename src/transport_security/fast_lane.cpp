#include "transport_security/fast_lane.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "support/clock.h"
#include "support/random.h"
#include "transport_security/fast_lane_constants.h"

namespace transport_security {

namespace fl = fast_lane;

namespace {

[[noreturn]] void crypto_broken(const char* what) {
  // Only a broken or missing crypto library gets here; there is no safe way on.
  std::fprintf(stderr, "[brisquell] fast lane cryptography unavailable: %s\n", what);
  std::abort();
}

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t load_u32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }
std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
float load_f32(const std::uint8_t* p) { return std::bit_cast<float>(load_u32(p)); }
void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The ciphers, fetched once.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* c = [] {
    auto* f = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!f) crypto_broken("AES-256-GCM");
    return f;
  }();
  return c;
}
const EVP_CIPHER* aes_256_cbc() {
  static const EVP_CIPHER* c = [] {
    auto* f = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (!f) crypto_broken("AES-256-CBC");
    return f;
  }();
  return c;
}

// The legacy lane's CBC context, one per thread, set up once with its cipher and re-keyed per
// call (re-initialising with a null cipher keeps the context's setup).
struct CipherCtx {
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx;
  CipherCtx(const EVP_CIPHER* cipher, bool encrypt) : ctx(EVP_CIPHER_CTX_new()) {
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1) crypto_broken("cipher context");
    if (cipher == aes_256_cbc()) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  }
};

// The session's GCM context for one direction, keyed with the session key the first time.
EVP_CIPHER_CTX* keyed_gcm(CipherContext& slot, const SessionKey& key, bool encrypt) {
  if (!slot) {
    slot.reset(EVP_CIPHER_CTX_new());
    if (!slot || EVP_CipherInit_ex2(slot.get(), aes_256_gcm(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1)
      crypto_broken("cipher context");
  }
  return slot.get();
}
// HMAC-SHA256 of `bytes` with the context in `slot`, keyed with `key` the first time; later
// calls start again from the kept key.
std::array<std::uint8_t, 32> keyed_hmac(MacContext& slot, const SessionKey& key, std::span<const std::uint8_t> bytes) {
  static EVP_MAC* const hmac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m) crypto_broken("HMAC");
    return m;
  }();
  bool ok;
  if (!slot) {
    slot.reset(EVP_MAC_CTX_new(hmac));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    ok = slot && EVP_MAC_init(slot.get(), key.data(), key.size(), params) == 1;
  } else {
    ok = EVP_MAC_init(slot.get(), nullptr, 0, nullptr) == 1;
  }
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  if (!ok || EVP_MAC_update(slot.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_MAC_final(slot.get(), out.data(), &len, out.size()) != 1 || len != out.size())
    crypto_broken("HMAC-SHA256");
  return out;
}

EVP_CIPHER_CTX* cbc_decrypt_ctx() {
  thread_local CipherCtx c(aes_256_cbc(), false);
  return c.ctx.get();
}

using Nonce = std::array<std::uint8_t, 12>;

Nonce gcm_nonce(const NoncePrefix& prefix, std::uint8_t mask, std::uint64_t sequence) {
  Nonce n{};
  std::memcpy(n.data(), prefix.data(), 4);
  n[0] ^= mask;
  store_u64(n.data() + 4, sequence);
  return n;
}

// AES-256-GCM open of `sealed` (ciphertext then 16-byte tag) into `out`; false when the
// tag does not authenticate.
bool gcm_open(const FastLaneSession& s, const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
              std::uint8_t* out) {
  if (sealed.size() < fl::kTagBytes) return false;
  const std::size_t ct_len = sealed.size() - fl::kTagBytes;
  EVP_CIPHER_CTX* ctx = keyed_gcm(s.gcm_open, s.key, false);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) return false;
  if (EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(ct_len)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(fl::kTagBytes),
                          const_cast<std::uint8_t*>(sealed.data() + ct_len)) != 1)
    return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
}

// The GCM tag over an empty plaintext with `aad` as associated data.
bool gcm_tag(const FastLaneSession& s, const Nonce& nonce, std::span<const std::uint8_t> aad, std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = keyed_gcm(s.gcm_seal, s.key, true);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) return false;
  if (EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  std::uint8_t none[1];
  if (EVP_EncryptFinal_ex(ctx, none, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(fl::kTagBytes), tag) == 1;
}

bool cbc_decrypt_block(const SessionKey& key, const std::uint8_t* iv, const std::uint8_t* block, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = cbc_decrypt_ctx();
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, key.data(), iv, nullptr) != 1) return false;
  if (EVP_DecryptUpdate(ctx, out, &len, block, 16) != 1) return false;
  if (EVP_DecryptFinal_ex(ctx, out + len, &fin) != 1) return false;
  return len + fin == 16;
}

std::span<const std::uint8_t> label_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }
bool trackpad_xy_ok(float x, float y) { return within(x, -10000.0f, 10000.0f) && within(y, -10000.0f, 10000.0f); }

double axis(std::int16_t a) { return a < 0 ? a / 32768.0 : a / 32767.0; }

// The record of a datagram's plaintext; nothing when the record fails validation.
std::optional<FastLaneRecord> read_record(std::uint8_t kind, const std::uint8_t* pt, std::uint64_t seq) {
  switch (kind) {
    case fl::kKindContact:
    case fl::kKindMove:
    case fl::kKindScroll:
    case fl::kKindSystemGesture: {
      const float x = load_f32(pt), y = load_f32(pt + 4);
      const std::uint8_t fingers = pt[8], natural = pt[9];
      if (!trackpad_xy_ok(x, y)) return std::nullopt;
      if (kind == fl::kKindScroll ? natural > 2 : natural != 0) return std::nullopt;
      return FastLaneRecord{seq, FastLaneTrackpadRecord{kind, x, y, fingers, natural}};
    }
    case fl::kKindGamepad: {
      auto i16 = [&](int off) { return static_cast<std::int16_t>(load_u16(pt + off)); };
      return FastLaneRecord{seq, FastLaneGamepadRecord{load_u16(pt), i16(2), i16(4), i16(6), i16(8), pt[10], pt[11]}};
    }
    case fl::kKindTouch: {
      const float x = load_f32(pt), y = load_f32(pt + 4);
      const std::uint8_t pressure = pt[8], action = pt[9];
      if (action > 3 || !within(x, 0.0f, 1.0f) || !within(y, 0.0f, 1.0f)) return std::nullopt;
      return FastLaneRecord{seq, FastLaneTouchRecord{x, y, pressure, action}};
    }
    default:
      return std::nullopt;
  }
}

nlohmann::json trackpad_message(const FastLaneTrackpadRecord& r, std::uint64_t seq) {
  using nlohmann::json;
  json m = {{"type", "trackpad.event"}, {"seq", seq}};
  if (r.kind == fl::kKindContact) {
    m["event"] = "contact";
    m["active"] = r.fingers != 0;
    m["fingers"] = r.fingers;
    m["dx"] = static_cast<double>(r.x);
    m["dy"] = static_cast<double>(r.y);
  } else if (r.kind == fl::kKindSystemGesture) {
    m["event"] = "system_gesture";
    m["gesture"] = r.x < 0 ? "space_left" : "space_right";
  } else {
    m["event"] = r.kind == fl::kKindMove ? "move" : "scroll";
    m["dx"] = static_cast<double>(r.x);
    m["dy"] = static_cast<double>(r.y);
    m["fingers"] = r.fingers;
    m["natural"] = r.natural == 1 ? json(true) : r.natural == 2 ? json(false) : json(nullptr);
  }
  return m;
}

nlohmann::json gamepad_message(const FastLaneGamepadRecord& r, std::uint64_t seq) {
  using nlohmann::json;
  json buttons = json::array();
  for (auto& name : decode_gamepad_buttons(r.buttons)) buttons.push_back(std::move(name));
  return json{{"type", "gamepad.state"},
              {"seq", seq},
              {"buttons", std::move(buttons)},
              {"leftX", axis(r.left_x)},
              {"leftY", axis(r.left_y)},
              {"rightX", axis(r.right_x)},
              {"rightY", axis(r.right_y)},
              {"leftTrigger", r.left_trigger / 255.0},
              {"rightTrigger", r.right_trigger / 255.0}};
}

nlohmann::json touch_message(const FastLaneTouchRecord& r, std::uint64_t seq) {
  using nlohmann::json;
  static constexpr const char* kActions[] = {"down", "move", "up", "cancel"};
  json touch = {{"id", 0}, {"x", static_cast<double>(r.x)}, {"y", static_cast<double>(r.y)}, {"pressure", r.pressure / 255.0}};
  return json{{"type", "touch.input"}, {"action", kActions[r.action & 3]}, {"seq", seq}, {"touches", json::array({std::move(touch)})}};
}

}  // namespace

void CipherContextFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
void MacContextFree::operator()(evp_mac_ctx_st* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }

nlohmann::json fast_lane_message(const FastLaneRecord& record) {
  return std::visit(
      [&](const auto& body) -> nlohmann::json {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, FastLaneTrackpadRecord>)
          return trackpad_message(body, record.seq);
        else if constexpr (std::is_same_v<T, FastLaneGamepadRecord>)
          return gamepad_message(body, record.seq);
        else
          return touch_message(body, record.seq);
      },
      record.body);
}

nlohmann::json FastLaneOffer::serialize() const {
  return nlohmann::json{{"sessionId", session_id}, {"key", key},          {"noncePrefix", nonce_prefix},
                        {"port", port},            {"expiresInSeconds", expires_in_seconds}, {"protocol", protocol}};
}

nlohmann::json transport_ready_message(const FastLaneOffer& offer, std::string_view reliable) {
  return nlohmann::json{{"type", "transport.ready"}, {"reliable", reliable}, {"fastLane", offer.serialize()}};
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '='));
    if (!ok) return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::vector<std::string> decode_gamepad_buttons(std::uint16_t mask) {
  static constexpr const char* kNames[16] = {"dpad_up",    "dpad_down",   "dpad_left",   "dpad_right", "start", "back",
                                             "left_stick", "right_stick", "left_bumper", "right_bumper", "guide", "reserved",
                                             "a",          "b",           "x",           "y"};
  std::vector<std::string> out;
  for (int bit = 0; bit < 16; ++bit)
    if (mask & (1u << bit)) out.emplace_back(kNames[bit]);
  return out;
}

std::array<std::uint8_t, 32> legacy_hmac(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes.data(), bytes.size(), out.data(), &len) || len != 32)
    crypto_broken("HMAC-SHA256");
  return out;
}

SessionKey legacy_subkey(std::span<const std::uint8_t, 32> session_key, std::span<const std::uint8_t> label) {
  return legacy_hmac(session_key, label);
}

bool accept_sequence(std::uint64_t& newest, std::uint64_t& bitmap, std::uint64_t sequence) {
  if (sequence > newest) {
    const std::uint64_t d = sequence - newest;
    bitmap = d < 64 ? (bitmap << d) | 1u : 1u;
    newest = sequence;
    return true;
  }
  const std::uint64_t back = newest - sequence;
  if (back >= 64) return false;
  const std::uint64_t bit = std::uint64_t{1} << back;
  if (bitmap & bit) return false;
  bitmap |= bit;
  return true;
}

std::optional<Acknowledgement> encrypted_acknowledgement(const SessionId& session_id, std::uint64_t sequence,
                                                         const FastLaneSession& session, bool is_gamepad, bool is_touch,
                                                         bool cbc_mode) {
  if (is_gamepad && is_touch) return std::nullopt;
  if (is_touch && cbc_mode) return std::nullopt;
  const char* magic = is_gamepad ? (cbc_mode ? "BQG4" : "BQG3") : is_touch ? "BQT5" : (cbc_mode ? "BQA4" : "BQA3");
  Acknowledgement ack{};
  std::memcpy(ack.data(), magic, 4);
  ack[4] = fl::kVersion;
  std::memcpy(ack.data() + 5, session_id.data(), session_id.size());
  store_u64(ack.data() + 21, sequence);
  const std::span<const std::uint8_t> header(ack.data(), 29);
  if (cbc_mode) {
    auto mac = keyed_hmac(session.authentication_mac, session.authentication_key, header);
    std::memcpy(ack.data() + 29, mac.data(), 16);
  } else {
    const std::uint8_t mask = is_gamepad ? fl::kGamepadAckMask : is_touch ? fl::kTouchAckMask : fl::kTrackpadAckMask;
    if (!gcm_tag(session, gcm_nonce(session.nonce_prefix, mask, sequence), header, ack.data() + 29)) return std::nullopt;
  }
  return ack;
}

FastLaneOffer FastLaneRegistry::issue(std::string_view device_token, std::string_view connection_id) {
  // Drawn before the lock; random_fill aborts rather than hand out weak keys.
  FastLaneSession session;
  SessionId id{};
  support::random_fill(id);
  support::random_fill(session.key);
  support::random_fill(session.nonce_prefix);
  session.device_token = device_token;
  session.connection_id = connection_id;
  session.authentication_key = legacy_subkey(session.key, label_bytes(fl::kAuthenticationLabel));
  session.encryption_key = legacy_subkey(session.key, label_bytes(fl::kEncryptionLabel));

  FastLaneOffer offer;
  offer.session_id = base64_encode(id);
  offer.key = base64_encode(session.key);
  offer.nonce_prefix = base64_encode(session.nonce_prefix);
  offer.port = fl::kOfferPort;
  offer.expires_in_seconds = fl::kSessionLifetimeSeconds;
  offer.protocol = fl::kProtocol;
  {
    std::lock_guard lock(mutex_);
    const auto now = support::steady_now();
    purge_expired_locked(now);
    session.expires_at = now + std::chrono::seconds(fl::kSessionLifetimeSeconds);
    earliest_expiry_ = std::min(earliest_expiry_, session.expires_at);
    sessions_.insert_or_assign(id, std::move(session));
  }
  return offer;
}

void FastLaneRegistry::revoke_token(std::string_view device_token) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& e) { return e.second.device_token == device_token; });
}

void FastLaneRegistry::revoke_connection(std::string_view connection_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& e) { return e.second.connection_id == connection_id; });
}

std::size_t FastLaneRegistry::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void FastLaneRegistry::purge_expired_locked(std::chrono::steady_clock::time_point now) {
  if (now < earliest_expiry_) return;
  std::erase_if(sessions_, [&](const auto& e) { return now >= e.second.expires_at; });
  earliest_expiry_ = std::chrono::steady_clock::time_point::max();
  for (const auto& [id, session] : sessions_) earliest_expiry_ = std::min(earliest_expiry_, session.expires_at);
}

std::optional<DecryptedFastLanePacket> FastLaneRegistry::decrypt(std::span<const std::uint8_t> d) {
  DecryptedFastLanePacket packet;
  if (!decrypt_into(d, packet)) return std::nullopt;
  return packet;
}

bool FastLaneRegistry::decrypt_into(std::span<const std::uint8_t> d, DecryptedFastLanePacket& out) {
  // 1-3: shape.
  if (d.size() < fl::kMinDatagramBytes || d[4] != fl::kVersion) return false;
  const bool gcm = std::memcmp(d.data(), "BQT3", 4) == 0;
  const bool cbc = std::memcmp(d.data(), "BQT4", 4) == 0;
  if (!gcm && !cbc) return false;
  const std::uint8_t kind = d[5];
  const bool trackpad = kind == fl::kKindContact || kind == fl::kKindMove || kind == fl::kKindScroll || kind == fl::kKindSystemGesture;
  const bool gamepad = kind == fl::kKindGamepad;
  const bool touch = kind == fl::kKindTouch;
  if (!trackpad && !gamepad && !touch) return false;
  if (cbc && touch) return false;
  const std::size_t plain_len = gamepad ? 12 : 10;
  const std::size_t expected = cbc ? 62 : fl::kHeaderBytes + plain_len + fl::kTagBytes;
  if (d.size() != expected) return false;

  // 4: session id and sequence.
  SessionId id;
  std::memcpy(id.data(), d.data() + 6, id.size());
  const std::uint64_t seq = load_u64(d.data() + 22);

  // 5: the session, under the fast-lane lock from here to the end.
  std::lock_guard lock(mutex_);
  purge_expired_locked(support::steady_now());
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  FastLaneSession& s = it->second;

  // 6-7: authenticate and decrypt.
  std::uint8_t plain[16];
  std::size_t got = 0;
  if (gcm) {
    const std::uint8_t mask = gamepad ? fl::kGamepadDatagramMask : touch ? fl::kTouchDatagramMask : 0;
    if (!gcm_open(s, gcm_nonce(s.nonce_prefix, mask, seq), d.first(fl::kHeaderBytes), d.subspan(fl::kHeaderBytes), plain))
      return false;
    got = d.size() - fl::kHeaderBytes - fl::kTagBytes;
  } else {
    const auto mac = keyed_hmac(s.authentication_mac, s.authentication_key, d.first(46));
    if (CRYPTO_memcmp(mac.data(), d.data() + 46, 16) != 0) return false;
    std::array<std::uint8_t, 30> iv_input{};
    std::memcpy(iv_input.data(), fl::kIvLabel.data(), 16);
    std::memcpy(iv_input.data() + 16, s.nonce_prefix.data(), 4);
    iv_input[20] = 0x00;
    iv_input[21] = gamepad ? 0x01 : 0x00;
    store_u64(iv_input.data() + 22, seq);
    const auto iv = keyed_hmac(s.key_mac, s.key, iv_input);
    if (!cbc_decrypt_block(s.encryption_key, iv.data(), d.data() + fl::kHeaderBytes, plain)) return false;
    const std::uint8_t pad = plain[15];
    if (pad < 1 || pad > 16) return false;
    for (std::size_t i = 16 - pad; i < 16; ++i)
      if (plain[i] != pad) return false;
    got = 16u - pad;
  }
  if (got != plain_len) return false;

  // 8: replay window of the kind's family.
  ReplayWindow& w = touch ? s.touch : gamepad ? s.gamepad : s.trackpad;
  if (!accept_sequence(w.newest, w.bitmap, seq)) return false;

  // 9-10: acknowledgement, then the record; a record that fails validation keeps its
  // sequence marked as seen but gets neither.
  auto ack = encrypted_acknowledgement(id, seq, s, gamepad, touch, cbc);
  if (!ack) return false;
  auto record = read_record(kind, plain, seq);
  if (!record) return false;

  out.device_token.assign(s.device_token);
  out.record = *record;
  out.acknowledgement = *ack;
  return true;
}

}  // namespace transport_security
