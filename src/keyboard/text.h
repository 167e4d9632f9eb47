// Text helpers of the key vocabulary (private to keyboard).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyboard::detail {

// The Unicode scalar values of UTF-8 text; none when it is not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);
std::string encode_utf8(char32_t c);
std::u16string to_utf16(const std::vector<char32_t>& chars);
std::string ascii_lower(std::string_view text);

}  // namespace keyboard::detail
