#include "deck_actions/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/url_host.h"
#include "support/utf8.h"

namespace deck_actions {
namespace {

using Text = std::u32string;
using View = std::u32string_view;

const support::Status kFailure = support::fail("not an absolute URL");

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

std::string utf8_of(View text) {
  std::string out;
  for (char32_t c : text) support::append_utf8(out, c);
  return out;
}

// Domain to ASCII (not strict): ASCII lower-casing when no label is an A-label, else UTS #46.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::none_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (ascii) {
    bool a_label = false;
    for (std::string_view label : support::url::split_dots(domain))
      a_label = a_label || (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
                            label[2] == '-' && label[3] == '-');
    if (!a_label) {
      std::string lower = domain;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (lower.empty()) return std::nullopt;
      return lower;
    }
  }
  if (domain.find('\0') != std::string::npos) return std::nullopt;  // forbidden anyway
  char* out = nullptr;
  if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
  std::string result(out);
  idn2_free(out);
  if (result.empty()) return std::nullopt;
  return result;
}

// The host parser: a bracketed IPv6 address, an opaque host (schemes without a host rule) or
// a domain that may be an IPv4 address.
support::Status host(View input, bool special) {
  using namespace support::url;
  const std::string text = utf8_of(input);
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']' || !parse_ipv6(std::string_view(text).substr(1, text.size() - 2)))
      return kFailure;
    return {};
  }
  if (!special) {
    for (char c : text)
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) return kFailure;
    return {};
  }
  auto ascii = domain_to_ascii(support::utf8_lossy(percent_decode(text)));
  if (!ascii) return kFailure;
  for (char c : *ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return kFailure;
  if (ends_in_a_number(*ascii) && !parse_ipv4(*ascii)) return kFailure;
  return {};
}

// The authority (userinfo, host, port) up to its end, for a scheme with a host.
support::Status authority(View rest, bool special) {
  std::size_t end = 0;
  while (end < rest.size()) {
    const char32_t c = rest[end];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end;
  }
  View host_port = rest.substr(0, end);
  if (const std::size_t at = host_port.rfind(U'@'); at != View::npos) {
    host_port.remove_prefix(at + 1);
    if (host_port.empty()) return kFailure;
  }
  bool in_brackets = false;
  std::optional<std::size_t> colon;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    const char32_t c = host_port[i];
    if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  const View host_text = colon ? host_port.substr(0, *colon) : host_port;
  if (colon && host_text.empty()) return kFailure;
  if (host_text.empty()) return special ? kFailure : support::Status{};
  if (auto parsed = host(host_text, special); !parsed) return parsed;
  if (colon) {
    std::uint64_t port = 0;
    for (char32_t c : host_port.substr(*colon + 1)) {
      if (!ascii_digit(c)) return kFailure;
      port = port * 10 + (c - '0');
      if (port > 65535) return kFailure;
    }
  }
  return {};
}

support::Status file_rest(View rest) {
  auto slash = [](char32_t c) { return c == '/' || c == '\\'; };
  if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return {};  // a path
  rest.remove_prefix(2);
  std::size_t end = 0;
  while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  const View buffer = rest.substr(0, end);
  const bool drive_letter = buffer.size() == 2 && ascii_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|');
  if (drive_letter || buffer.empty()) return {};
  return host(buffer, true);
}

}  // namespace

support::Result<std::string> absolute_url_scheme(std::string_view text) {
  const Text decoded = support::decode_utf8_lossy(text);
  View trimmed(decoded);
  while (!trimmed.empty() && trimmed.front() <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() <= 0x20) trimmed.remove_suffix(1);
  Text input;
  input.reserve(trimmed.size());
  for (char32_t c : trimmed)
    if (c != 0x09 && c != 0x0A && c != 0x0D) input += c;

  if (input.empty() || !ascii_alpha(input[0])) return support::fail("URL has no scheme");
  std::size_t i = 1;
  while (i < input.size() && (ascii_alpha(input[i]) || ascii_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    ++i;
  if (i == input.size() || input[i] != ':') return support::fail("URL has no scheme");
  std::string scheme;
  for (std::size_t k = 0; k < i; ++k) scheme += static_cast<char>(ascii_lower(input[k]));
  View rest = View(input).substr(i + 1);

  support::Status parsed;
  if (scheme == "file") {
    parsed = file_rest(rest);
  } else if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    parsed = authority(rest, true);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    parsed = authority(rest.substr(2), false);
  }
  if (!parsed) return support::fail("URL is invalid");
  return scheme;
}

}  // namespace deck_actions
