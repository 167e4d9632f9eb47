#include "desktop/base64.h"

#include <cstdio>
#include <string>

namespace desktop {
namespace {

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string code(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return buf;
}

}  // namespace

support::Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return support::fail("invalid length " + std::to_string(text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    int values[4] = {0, 0, 0, 0};
    std::size_t padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t at = group + i;
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '=') {
        // Padding: only the last one or two characters of the last group.
        if (!last || i < 2) return support::fail("invalid padding at offset " + std::to_string(at));
        ++padding;
        continue;
      }
      if (padding > 0) return support::fail("invalid padding at offset " + std::to_string(at - 1));
      values[i] = sextet(c);
      if (values[i] < 0) return support::fail("invalid character " + code(c) + " at offset " + std::to_string(at));
    }
    const std::uint32_t bits = (static_cast<std::uint32_t>(values[0]) << 18) |
                               (static_cast<std::uint32_t>(values[1]) << 12) |
                               (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (padding == 2) {
      if ((bits & 0xFFFF) != 0) return support::fail("invalid trailing bits at offset " + std::to_string(group + 1));
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (padding == 1) {
      if ((bits & 0xFF) != 0) return support::fail("invalid trailing bits at offset " + std::to_string(group + 2));
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

}  // namespace desktop
