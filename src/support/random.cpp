#include "support/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace support {

void random_fill(std::span<std::uint8_t> out) {
  size_t off = 0;
  while (off < out.size()) {
    size_t chunk = std::min<size_t>(out.size() - off, 1 << 20);
    if (RAND_bytes(out.data() + off, static_cast<int>(chunk)) != 1) {
      std::fputs("[orbalune] the system random number generator failed\n", stderr);
      std::abort();
    }
    off += chunk;
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  random_fill(v);
  return v;
}

std::uint64_t random_below(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Reject the top partial block so every residue is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    std::uint64_t v;
    random_fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    if (v <= limit) return v % bound;
  }
}

std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi) {
  if (hi <= lo) return lo;
  if (lo == 0 && hi == UINT64_MAX) {
    std::uint64_t v;
    random_fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
  }
  return lo + random_below(hi - lo + 1);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

std::string random_hex(std::size_t n) { return to_hex(random_bytes(n)); }

std::string uuid_v4_simple() {
  std::uint8_t b[16];
  random_fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return to_hex(b);
}

std::string uuid_v4() {
  std::string s = uuid_v4_simple();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

std::string new_token() { return uuid_v4_simple() + uuid_v4_simple(); }

bool is_token_shaped(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace support
