// UTF-8 helpers: encoding one scalar value, lossy decoding, and Unicode white space.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// Appends `c` (a scalar value, at most U+10FFFF, no surrogate) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The scalar values of `text`; none when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);
// The scalar values of `text`; every byte that does not begin a valid sequence becomes
// U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);
// `bytes` as UTF-8 text: every invalid or incomplete sequence becomes U+FFFD, one per maximal
// invalid part (as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

// Whether `c` has the Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);
// `text` without leading and trailing Unicode white space (invalid bytes are never space).
std::string_view trim_unicode_space(std::string_view text);
// Empty after trimming Unicode white space.
inline bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

}  // namespace support
