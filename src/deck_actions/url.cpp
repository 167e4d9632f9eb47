#include "deck_actions/url.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/utf8.h"

namespace deck_actions {
namespace {

using Text = std::u32string;
using View = std::u32string_view;

const support::Status kFailure = support::fail("not an absolute URL");

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char32_t c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char32_t c) {
  if (ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_code_point(char32_t c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<View> split_dots(View text) {
  std::vector<View> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find(U'.', start);
    if (dot == View::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal; none on failure. Values
// beyond 2^40 are capped (they fail every range check anyway).
std::optional<std::uint64_t> ipv4_number(View input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char32_t c : input) {
    unsigned digit;
    if (radix == 16 && ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(View domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const View last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char32_t c : last) digits = digits && ascii_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

support::Status ipv4(View domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return kFailure;
  std::vector<std::uint64_t> numbers;
  for (View part : parts) {
    auto n = ipv4_number(part);
    if (!n) return kFailure;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return kFailure;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return kFailure;
  return {};
}

support::Status ipv6(View input) {
  std::array<std::uint32_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : 0xFFFFFFFF; };
  constexpr char32_t kEnd = 0xFFFFFFFF;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return kFailure;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEnd) {
    if (piece == 8) return kFailure;
    if (at(p) == ':') {
      if (compress) return kFailure;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != kEnd && ascii_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return kFailure;
      p -= length;
      if (piece > 6) return kFailure;
      int seen = 0;
      while (at(p) != kEnd) {
        std::optional<std::uint32_t> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return kFailure;
        }
        if (at(p) == kEnd || !ascii_digit(at(p))) return kFailure;
        while (at(p) != kEnd && ascii_digit(at(p))) {
          const std::uint32_t number = at(p) - '0';
          if (!part)
            part = number;
          else if (*part == 0)
            return kFailure;
          else
            part = *part * 10 + number;
          if (*part > 255) return kFailure;
          ++p;
        }
        address[piece] = address[piece] * 0x100 + *part;
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return kFailure;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEnd) return kFailure;
    } else if (at(p) != kEnd) {
      return kFailure;
    }
    address[piece] = value;
    ++piece;
  }
  if (!compress && piece != 8) return kFailure;
  return {};
}

// Percent-decoding of the host's UTF-8 bytes, then UTF-8 decoding (invalid bytes to U+FFFD).
Text percent_decoded(View host) {
  std::string bytes;
  for (char32_t c : host) support::append_utf8(bytes, c);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && ascii_hex(static_cast<unsigned char>(bytes[i + 1])) &&
        ascii_hex(static_cast<unsigned char>(bytes[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(bytes[i + 2])));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return support::decode_utf8_lossy(out);
}

// Domain to ASCII (not strict): ASCII lower-casing when no label is an A-label, else UTS #46.
std::optional<Text> domain_to_ascii(const Text& domain) {
  bool ascii = true;
  for (char32_t c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    bool a_label = false;
    for (View label : split_dots(domain))
      a_label = a_label || (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
                            label[2] == '-' && label[3] == '-');
    if (!a_label) {
      Text lower = domain;
      for (char32_t& c : lower) c = ascii_lower(c);
      if (lower.empty()) return std::nullopt;
      return lower;
    }
  }
  std::string utf8;
  for (char32_t c : domain) support::append_utf8(utf8, c);
  if (utf8.find('\0') != std::string::npos) return std::nullopt;
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(utf8.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return std::nullopt;
  std::string result(out);
  idn2_free(out);
  if (result.empty()) return std::nullopt;
  return support::decode_utf8_lossy(result);
}

support::Status host(View input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return kFailure;
    return ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char32_t c : input)
      if (forbidden_host_code_point(c)) return kFailure;
    return {};
  }
  auto ascii = domain_to_ascii(percent_decoded(input));
  if (!ascii) return kFailure;
  for (char32_t c : *ascii)
    if (forbidden_domain_code_point(c)) return kFailure;
  if (ends_in_a_number(*ascii)) return ipv4(*ascii);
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
