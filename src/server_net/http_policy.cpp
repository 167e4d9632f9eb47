#include "server_net/http_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "server_net/http_url.h"

namespace server {
namespace {

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An optional leading "+" and one or more decimal digits, value 0..65535.
bool valid_port_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

bool allowed_ipv4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000u, 8) || in(0x7F000000u, 8) || in(0xA9FE0000u, 16) || in(0xAC100000u, 12) ||
         in(0xC0A80000u, 16);
}

bool allowed_ipv6(const url::Ipv6& a) {
  static constexpr url::Ipv6 loopback{0, 0, 0, 0, 0, 0, 0, 1};
  if (a == loopback) return true;
  if ((a[0] & 0xFE00) == 0xFC00) return true;  // fc00::/7
  if ((a[0] & 0xFFC0) == 0xFE80) return true;  // fe80::/10
  return false;
}

bool allowed_host(const url::Host& host) {
  if (auto* v4 = std::get_if<std::uint32_t>(&host.value)) return allowed_ipv4(*v4);
  if (auto* v6 = std::get_if<url::Ipv6>(&host.value)) return allowed_ipv6(*v6);
  const auto& name = std::get<std::string>(host.value);
  return name == "localhost" || name.ends_with(".local");
}

bool embedded_web_view_origin(std::string_view origin) {
  const std::string scheme(kEmbeddedWebViewScheme);
  return origin == scheme + "://localhost" || origin == "http://" + scheme + ".localhost" ||
         origin == "https://" + scheme + ".localhost";
}

std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (d & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that keeps malformed escapes as they are.
std::string percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

}  // namespace

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7E) || u == '\t';
  });
}

bool is_loopback_peer(const std::optional<PeerAddress>& peer) {
  if (!peer) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, peer->ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, peer->ip.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loop, sizeof v6) == 0;
  }
  return false;
}

bool allowed_browser_request(const HttpHeaders& headers, std::optional<std::string_view> authority,
                             bool peer_loopback) {
  auto host_header = headers.get("host");
  if (host_header && !visible_ascii(*host_header)) return false;

  std::string_view host_text;
  if (authority) {
    if (host_header && !iequals(*host_header, *authority)) return false;
    host_text = *authority;
  } else if (host_header) {
    host_text = *host_header;
  } else {
    return false;
  }

  auto url = url::parse_http(host_text);
  if (!url || url->credentials || url->path != "/" || url->has_query || url->has_fragment) return false;
  if (!allowed_host(url->host)) return false;

  auto origin = headers.get("origin");
  if (!origin) return true;
  if (!visible_ascii(*origin)) return false;
  if (peer_loopback && embedded_web_view_origin(*origin)) return true;
  return *origin == std::string("http://").append(host_text);
}

std::string request_host(const HttpHeaders& headers, std::uint16_t default_port,
                         const std::function<std::string()>& fallback_host) {
  std::string host;
  if (auto h = headers.get("host"); h && visible_ascii(*h) && !trim_blank(*h).empty()) {
    host = std::string(trim_blank(*h));
  } else {
    host = fallback_host ? fallback_host() : std::string("127.0.0.1");
  }
  const std::string with_port = host + ":" + std::to_string(default_port);
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close != std::string::npos && close + 1 < host.size()) return host;
    return with_port;
  }
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && valid_port_text(std::string_view(host).substr(colon + 1))) return host;
  return with_port;
}

std::uint16_t companion_http_port(std::string_view text) {
  std::string_view ip, port;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return 4177;
    ip = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, std::string(ip).c_str(), &v6) != 1) return 4177;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return 4177;
    ip = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr v4{};
    if (::inet_pton(AF_INET, std::string(ip).c_str(), &v4) != 1) return 4177;
  }
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 4177;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return 4177;
  if (value < 2) return 0;
  return static_cast<std::uint16_t>(value - 2);
}

bool is_json_content_type(const HttpHeaders& headers) {
  auto value = headers.get("content-type");
  if (!value || !visible_ascii(*value)) return false;
  std::string_view v = trim_blank(*value);
  std::string_view essence = v.substr(0, v.find(';'));
  essence = trim_blank(essence);
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  if (!std::all_of(type.begin(), type.end(), tchar) || !std::all_of(subtype.begin(), subtype.end(), tchar))
    return false;
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<std::string> bearer_token(const HttpHeaders& headers) {
  auto value = headers.get("authorization");
  if (!value || value->empty() || !visible_ascii(*value)) return std::nullopt;
  constexpr std::string_view scheme = "Bearer ";
  if (!value->starts_with(scheme)) return std::nullopt;
  std::string_view rest = value->substr(scheme.size());
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

support::Result<WsAuth> parse_ws_auth(std::optional<std::string_view> query) {
  WsAuth auth;
  if (!query) return auth;
  std::string_view q = *query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = lossy_utf8(percent_decode(pair.substr(0, eq), true));
    std::string value = eq == std::string_view::npos ? std::string() : lossy_utf8(percent_decode(pair.substr(eq + 1), true));
    if (name != "token") continue;
    if (auth.token) return support::fail("Failed to deserialize query string: duplicate field `token`");
    auth.token = std::move(value);
  }
  return auth;
}

std::optional<std::string> query_then_bearer_token(const HttpRequest& request) {
  if (request.query_token) return request.query_token;
  return bearer_token(request.headers);
}

std::optional<std::string> bearer_then_query_token(const HttpRequest& request) {
  if (auto t = bearer_token(request.headers)) return t;
  return request.query_token;
}

std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string out = percent_decode(segment, false);
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace server
