// UTF-8 encoding of one Unicode scalar value.
#pragma once

#include <string>

namespace support {

// Appends `c` (a scalar value, at most U+10FFFF, no surrogate) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace support
