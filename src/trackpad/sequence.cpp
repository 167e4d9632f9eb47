#include "trackpad/sequence.h"

#include <cstring>

#include "support/random.h"

namespace trackpad {
namespace {

struct SipKey {
  std::uint64_t k0, k1;
};

const SipKey& process_key() {
  static const SipKey key = [] {
    std::uint8_t bytes[16];
    support::random_fill(bytes);
    SipKey k{};
    std::memcpy(&k.k0, bytes, 8);
    std::memcpy(&k.k1, bytes + 8, 8);
    return k;
  }();
  return key;
}

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of `data` under `key`.
std::uint64_t siphash13(const SipKey& key, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + static_cast<std::size_t>(b)];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::size_t SourceHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(siphash13(process_key(), s));
}

bool SequenceWindows::admit(std::string_view source, const TrackpadEvent& event) {
  // A new touch restarts the numbering.
  if (const auto* c = std::get_if<ContactEvent>(&event.body); c && c->fingers && *c->fingers != 0) remove(source);
  if (!event.seq || event.kind() == EventKind::Reset) return true;

  auto it = windows_.find(source);
  if (it == windows_.end()) it = windows_.emplace(std::string(source), SequenceWindow{}).first;
  SequenceWindow& w = it->second;
  const std::uint64_t seq = *event.seq;
  if (seq == 0) return false;
  if (w.highest == 0) {
    w.highest = seq;
    w.seen = 1;
    return true;
  }
  if (seq > w.highest) {
    std::uint64_t d = seq - w.highest;
    w.seen = d < 64 ? (w.seen << d) | 1 : 1;
    w.highest = seq;
    return true;
  }
  std::uint64_t d = w.highest - seq;
  if (event.kind() == EventKind::Click && d < 64 && (w.seen & (std::uint64_t{1} << d)) == 0) {
    w.seen |= std::uint64_t{1} << d;
    return true;
  }
  return false;
}

void SequenceWindows::remove(std::string_view source) {
  auto it = windows_.find(source);
  if (it != windows_.end()) windows_.erase(it);
}

const SequenceWindow* SequenceWindows::find(std::string_view source) const {
  auto it = windows_.find(source);
  return it == windows_.end() ? nullptr : &it->second;
}

}  // namespace trackpad
