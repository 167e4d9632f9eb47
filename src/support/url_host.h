// The host parts of the WHATWG URL Standard, on UTF-8 text: percent-decoding, the forbidden
// code points, the IPv4 and IPv6 parsers. Shared by the server's Host check and the deck's
// address check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::url {

using Ipv6 = std::array<std::uint16_t, 8>;

bool is_hex(char c);
int hex_value(char c);
bool is_digit(char c);

// "%" and two hexadecimal digits become that byte; anything else stays.
std::string percent_decode(std::string_view in);
bool forbidden_host_code_point(unsigned char c);
bool forbidden_domain_code_point(unsigned char c);
std::vector<std::string_view> split_dots(std::string_view s);

// The IPv4 number parser; values saturate above 2^40 (anything that large fails later).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input);
bool ends_in_a_number(std::string_view input);
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<Ipv6> parse_ipv6(std::string_view input);

}  // namespace support::url
