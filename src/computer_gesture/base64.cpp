// Standard base64, written and read strictly: a serialised gesture is at most 16 KiB, so both
// directions are one pass over a table.
#include <array>

#include "computer_gesture/computer_gesture.h"

namespace computer_gesture {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 - padding);
  std::uint8_t* o = out.data();
  const std::size_t groups = text.size() / 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Every group but the last is four alphabet characters.
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4) {
    const std::uint8_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  if (groups == 0) return out;
  // The last group: its padding, and no bits left over beside it.
  const std::uint8_t a = kDecode[in[0]], b = kDecode[in[1]];
  const std::uint8_t c = padding >= 2 ? 0 : kDecode[in[2]];
  const std::uint8_t d = padding >= 1 ? 0 : kDecode[in[3]];
  if ((a | b | c | d) & 0x80) return std::nullopt;
  const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
  if (padding == 2 && (v & 0xFFFF) != 0) return std::nullopt;
  if (padding == 1 && (v & 0xFF) != 0) return std::nullopt;
  *o++ = static_cast<std::uint8_t>(v >> 16);
  if (padding < 2) *o++ = static_cast<std::uint8_t>(v >> 8);
  if (padding < 1) *o++ = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace computer_gesture
