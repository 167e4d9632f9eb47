#include "keyboard/text.h"

#include "support/utf8.h"

namespace keyboard::detail {

std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  auto chars = support::decode_utf8(text);
  if (!chars) return std::nullopt;
  return std::vector<char32_t>(chars->begin(), chars->end());
}

std::string encode_utf8(char32_t c) {
  std::string out;
  support::append_utf8(out, c);
  return out;
}

std::u16string to_utf16(const std::vector<char32_t>& chars) {
  std::u16string out;
  for (char32_t c : chars) {
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace keyboard::detail
