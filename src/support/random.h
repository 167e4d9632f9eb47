// Randomness for ids, tokens, PINs and keys. Everything here comes from the operating
// system's CSPRNG through OpenSSL; nothing uses a seeded generator.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace support {

// Fills `out` with random bytes; aborts the process if the CSPRNG fails (there is no safe
// way to go on without randomness).
void random_fill(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);

// Uniform in [0, bound) by rejection sampling; bound must be > 0.
std::uint64_t random_below(std::uint64_t bound);
// Uniform in [lo, hi] inclusive.
std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi);

// Version 4 UUID: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
std::string uuid_v4();
// The same as 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple();
// A device or desktop token: two version 4 UUIDs in the 32-digit form, 64 characters.
std::string new_token();
// Lower-case hexadecimal of n random bytes.
std::string random_hex(std::size_t n_bytes);

std::string to_hex(std::span<const std::uint8_t> bytes);

// True for exactly 64 lower-case hexadecimal characters.
bool is_token_shaped(std::string_view s);

}  // namespace support
