#include "server_net/http_url.h"

#include <algorithm>
#include <vector>

#include "support/url_host.h"

namespace server::url {
namespace {

using support::url::ends_in_a_number;
using support::url::forbidden_domain_code_point;
using support::url::is_digit;
using support::url::percent_decode;
using support::url::split_dots;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Domain to ASCII for the inputs a Host header can produce.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    out.push_back(lower(c));
  }
  // Labels in the "xn--" form must be valid Punycode.
  for (std::string_view label : split_dots(out)) {
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
      auto decoded = punycode_decode(label.substr(4));
      if (!decoded || decoded->empty()) return std::nullopt;
      if (std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x80; })) return std::nullopt;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Host> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return Host{*v6};
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{*v4};
  }
  return Host{std::move(*ascii)};
}

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view input) { return support::url::parse_ipv4(input); }

std::optional<Ipv6> parse_ipv6(std::string_view input) { return support::url::parse_ipv6(input); }

std::optional<std::u32string> punycode_decode(std::string_view input) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initial_bias = 72,
                          initial_n = 128;
  std::u32string output;
  size_t b = input.rfind('-');
  size_t start = 0;
  if (b != std::string_view::npos) {
    for (size_t j = 0; j < b; ++j) {
      if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
      output.push_back(static_cast<char32_t>(lower(input[j])));
    }
    start = b + 1;
  }
  std::uint64_t n = initial_n, i = 0, bias = initial_bias;
  auto adapt = [&](std::uint64_t delta, std::uint64_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    std::uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  size_t in = start;
  while (in < input.size()) {
    std::uint64_t oldi = i, w = 1;
    for (std::uint64_t k = base;; k += base) {
      if (in >= input.size()) return std::nullopt;
      char c = input[in++];
      std::uint64_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0') + 26;
      else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint64_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint64_t>(c - 'A');
      else return std::nullopt;
      i += digit * w;
      if (i > 0x10FFFF * 64ull) return std::nullopt;
      std::uint64_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      w *= base - t;
      if (w > 0x10FFFF * 64ull) return std::nullopt;
    }
    std::uint64_t len = output.size() + 1;
    bias = adapt(i - oldi, len, oldi == 0);
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

std::optional<HttpUrl> parse_http(std::string_view host_text) {
  // Whole input "http://" + text: trailing C0 controls and spaces go, tabs and newlines
  // anywhere go. The scheme is fixed, so parsing starts in the authority.
  std::string in;
  in.reserve(host_text.size());
  for (char c : host_text)
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.pop_back();

  HttpUrl url;
  size_t p = 0;
  // Special authority ignore slashes.
  while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;

  auto ends_authority = [](char c) { return c == '/' || c == '?' || c == '#' || c == '\\'; };
  size_t auth_end = p;
  while (auth_end < in.size() && !ends_authority(in[auth_end])) ++auth_end;
  std::string_view authority = std::string_view(in).substr(p, auth_end - p);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view creds = authority.substr(0, at);
    url.credentials = !(creds.empty() || creds == ":");
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // Host: up to a ':' outside brackets.
  size_t h = 0;
  bool brackets = false;
  while (h < authority.size()) {
    char c = authority[h];
    if (c == ':' && !brackets) break;
    if (c == '[') brackets = true;
    if (c == ']') brackets = false;
    ++h;
  }
  std::string_view host_part = authority.substr(0, h);
  if (host_part.empty()) return std::nullopt;
  auto host = parse_host(host_part);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (h < authority.size()) {
    std::string_view port = authority.substr(h + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (value != 80) url.port = static_cast<std::uint16_t>(value);
    }
  }

  // Path, query, fragment.
  std::string_view rest = std::string_view(in).substr(auth_end);
  std::vector<std::string> path;
  size_t r = 0;
  if (r < rest.size() && (rest[r] == '/' || rest[r] == '\\')) ++r;
  std::string buffer;
  for (;;) {
    int c = r < rest.size() ? static_cast<unsigned char>(rest[r]) : -1;
    if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
      bool slash = c == '/' || c == '\\';
      if (double_dot(buffer)) {
        if (!path.empty()) path.pop_back();
        if (!slash) path.emplace_back();
      } else if (single_dot(buffer) && !slash) {
        path.emplace_back();
      } else if (!single_dot(buffer)) {
        path.push_back(buffer);
      }
      buffer.clear();
      if (c == '?') {
        url.has_query = true;
        size_t hash = rest.find('#', r + 1);
        if (hash != std::string_view::npos) url.has_fragment = true;
        break;
      }
      if (c == '#') {
        url.has_fragment = true;
        break;
      }
      if (c == -1) break;
      ++r;
      continue;
    }
    buffer.push_back(static_cast<char>(c));
    ++r;
  }
  url.path.clear();
  for (auto& seg : path) {
    url.path += '/';
    url.path += seg;
  }
  if (url.path.empty()) url.path.push_back('/');
  return url;
}

}  // namespace server::url
