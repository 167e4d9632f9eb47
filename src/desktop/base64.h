// Standard base64 (RFC 4648: "A-Z a-z 0-9 + /", "=" padding) read strictly, saying what is
// wrong with a text that is not canonical base64.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace desktop {

// The bytes of `text`. It must be a whole number of four-character groups, padding only at the
// end of the last group, and the bits the padding leaves over must be zero. Errors: "invalid
// length {n}", "invalid character {c} at offset {i}" (the character shown as a code, "0x21"),
// "invalid padding at offset {i}", "invalid trailing bits at offset {i}".
support::Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace desktop
