// UTF-8 encoding of one Unicode scalar value.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Appends `c` (a scalar value, at most U+10FFFF, no surrogate) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);


// `bytes` as UTF-8 text: every invalid or incomplete sequence becomes U+FFFD, one per maximal
// invalid part (as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

}  // namespace support
