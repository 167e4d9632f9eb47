// The part of the WHATWG URL Standard the browser-access policy needs: parsing
// "http://" + a Host value as a browser would, and reporting what it found. Only the http
// scheme is handled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace server::url {

using Ipv6 = std::array<std::uint16_t, 8>;

struct Host {
  // Exactly one is meaningful: a lower-case ASCII domain, an IPv4 address, an IPv6 address.
  std::variant<std::string, std::uint32_t, Ipv6> value;
};

struct HttpUrl {
  bool credentials = false;  // a non-empty user name or password
  Host host;
  std::optional<std::uint16_t> port;
  std::string path;  // serialised ("/" for none)
  bool has_query = false;
  bool has_fragment = false;
};

// Parses "http://" followed by `host_text`; nullopt where a browser's parser fails.
// Deviation kept on purpose: a host that percent-decodes to non-ASCII text is refused rather
// than run through the full international domain mapping.
std::optional<HttpUrl> parse_http(std::string_view host_text);

// The WHATWG IPv4 and IPv6 parsers (also used by tests).
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<Ipv6> parse_ipv6(std::string_view input);

// RFC 3492 decoding of the part after "xn--"; nullopt when it is no valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view input);

}  // namespace server::url
