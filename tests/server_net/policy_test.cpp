// The browser-access policy and the small request readers, as tables of cases.
#include <gtest/gtest.h>

#include "server_net/http_policy.h"
#include "server_net/http_url.h"

namespace {

using server::HttpHeaders;

HttpHeaders headers(std::optional<std::string> host, std::optional<std::string> origin = std::nullopt) {
  HttpHeaders h;
  if (host) h.add("Host", *host);
  if (origin) h.add("Origin", *origin);
  return h;
}

struct PolicyCase {
  const char* why;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> authority;
  bool loopback_peer;
  bool allowed;
};

TEST(BrowserAccessPolicy, TableOfHostsOriginsAndPeers) {
  const std::vector<PolicyCase> cases = {
      // Private addresses, with and without an Origin.
      {"LAN address, no Origin", "192.168.1.20:4177", {}, {}, false, true},
      {"LAN address, same-origin http", "192.168.1.20:4177", "http://192.168.1.20:4177", {}, false, true},
      {"https origin refused", "192.168.1.20:4177", "https://192.168.1.20:4177", {}, false, false},
      {"origin without the port refused", "192.168.1.20:4177", "http://192.168.1.20", {}, false, false},
      {"origin of another site refused", "192.168.1.20:4177", "http://evil.example", {}, false, false},
      {"origin null refused", "192.168.1.20:4177", "null", {}, false, false},
      {"10/8", "10.1.2.3", {}, {}, false, true},
      {"172.16/12 low end", "172.16.0.1", {}, {}, false, true},
      {"172.16/12 high end", "172.31.255.255", {}, {}, false, true},
      {"172.32 is public", "172.32.0.1", {}, {}, false, false},
      {"link-local 169.254/16", "169.254.7.7", {}, {}, false, true},
      {"loopback 127/8", "127.8.9.10:4177", {}, {}, false, true},
      // Public addresses and foreign names.
      {"public address", "203.0.113.7:4177", {}, {}, false, false},
      {"carrier-grade NAT range is not private", "100.64.0.1", {}, {}, false, false},
      {"a DNS name", "example.com", {}, {}, false, false},
      {"rebinding name with a private-looking label", "192.168.1.20.evil.example", {}, {}, false, false},
      // Names.
      {"localhost", "localhost:4177", {}, {}, false, true},
      {"xlocalhost", "xlocalhost", {}, {}, false, false},
      {"localhost with a trailing dot", "localhost.", {}, {}, false, false},
      {".local name", "printer.local", {}, {}, false, true},
      {".local name, upper case", "MyMac.LOCAL:4177", {}, {}, false, true},
      {"origin compared with the raw Host text", "MyMac.LOCAL:4177", "http://mymac.local:4177", {}, false, false},
      {"origin equal to the raw Host text", "MyMac.LOCAL:4177", "http://MyMac.LOCAL:4177", {}, false, true},
      {"percent-encoded localhost", "%6cocalhost", {}, {}, false, true},
      {"Punycode label under .local", "xn--bcher-kva.local", {}, {}, false, true},
      {"empty Punycode label", "xn--.local", {}, {}, false, false},
      {"space inside the name", "my mac.local", {}, {}, false, false},
      // IPv4 forms a browser normalises.
      {"hex and short IPv4 form of 127.0.0.1", "0x7f.1", {}, {}, false, true},
      {"one number for 192.168.1.20", "3232235796", {}, {}, false, true},
      {"trailing dot after an address", "127.0.0.1.", {}, {}, false, true},
      {"five parts", "1.2.3.4.5", {}, {}, false, false},
      {"octet above 255", "192.168.1.256", {}, {}, false, false},
      {"name ending in a number that is no address", "foo.09", {}, {}, false, false},
      // IPv6.
      {"link-local IPv6", "[fe80::1]:4177", {}, {}, false, true},
      {"unique local IPv6", "[fd12::1]", {}, {}, false, true},
      {"IPv6 loopback", "[::1]", {}, {}, false, true},
      {"other IPv6", "[2001:db8::1]", {}, {}, false, false},
      {"IPv4-mapped IPv6 is not recognised", "[::ffff:192.168.1.20]", {}, {}, false, false},
      {"IPv6 without brackets", "fe80::1", {}, {}, false, false},
      {"IPv6 with a zone", "[fe80::1%25en0]", {}, {}, false, false},
      // Ports.
      {"port above 65535", "10.0.0.1:99999", {}, {}, false, false},
      {"empty port", "10.0.0.1:", {}, {}, false, true},
      {"port with letters", "10.0.0.1:80a", {}, {}, false, false},
      // Anything but a bare authority.
      {"user information", "user@192.168.1.20", {}, {}, false, false},
      {"user and password", "user:pw@192.168.1.20", {}, {}, false, false},
      {"a path", "192.168.1.20/admin", {}, {}, false, false},
      {"a query", "192.168.1.20?x=1", {}, {}, false, false},
      {"an empty query", "192.168.1.20?", {}, {}, false, false},
      {"a fragment", "192.168.1.20#top", {}, {}, false, false},
      {"dot segment collapses to /", "192.168.1.20/.", {}, {}, false, true},
      {"empty Host", "", {}, {}, false, false},
      {"Host with a control byte", "local\x01host", {}, {}, false, false},
      {"Host with a byte above 0x7E", "printer.local\x80", {}, {}, false, false},
      {"Origin with a byte above 0x7E", "192.168.1.20", "http://192.168.1.20\xff", {}, false, false},
      // Neither Host nor authority.
      {"no Host at all", {}, {}, {}, false, false},
      // Absolute-form targets.
      {"authority alone", {}, {}, "192.168.1.20:4177", false, true},
      {"authority and matching Host (case ignored)", "LOCALHOST:4177", {}, "localhost:4177", false, true},
      {"authority and a different Host", "192.168.1.20:4177", {}, "evil.example", false, false},
      {"public authority", {}, {}, "203.0.113.7", false, false},
      // The embedded web view's origins pass only from a loopback peer.
      {"web view scheme origin, loopback", "127.0.0.1:4177", "orbalune://localhost", {}, true, true},
      {"web view http origin, loopback", "127.0.0.1:4177", "http://orbalune.localhost", {}, true, true},
      {"web view https origin, loopback", "127.0.0.1:4177", "https://orbalune.localhost", {}, true, true},
      {"web view origin from the LAN", "127.0.0.1:4177", "orbalune://localhost", {}, false, false},
      {"web view origin with a public Host", "203.0.113.7", "orbalune://localhost", {}, true, false},
  };
  for (const auto& c : cases) {
    auto h = headers(c.host, c.origin);
    std::optional<std::string_view> authority;
    if (c.authority) authority = *c.authority;
    EXPECT_EQ(server::allowed_browser_request(h, authority, c.loopback_peer), c.allowed) << c.why;
  }
}

TEST(BrowserAccessPolicy, LoopbackPeerIsIpv4Slash8OrIpv6One) {
  using server::PeerAddress;
  EXPECT_TRUE(server::is_loopback_peer(PeerAddress{"127.0.0.1", 1}));
  EXPECT_TRUE(server::is_loopback_peer(PeerAddress{"127.200.0.9", 1}));
  EXPECT_TRUE(server::is_loopback_peer(PeerAddress{"::1", 1}));
  EXPECT_FALSE(server::is_loopback_peer(PeerAddress{"::ffff:127.0.0.1", 1}));
  EXPECT_FALSE(server::is_loopback_peer(PeerAddress{"192.168.1.20", 1}));
  EXPECT_FALSE(server::is_loopback_peer(std::nullopt));
}

TEST(UrlParsing, Ipv4AndIpv6ParsersFollowTheBrowserRules) {
  using server::url::parse_ipv4;
  EXPECT_EQ(parse_ipv4("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(parse_ipv4("0x7f.1"), 0x7F000001u);
  EXPECT_EQ(parse_ipv4("0177.0.0.1"), 0x7F000001u);
  EXPECT_EQ(parse_ipv4("2130706433"), 0x7F000001u);
  EXPECT_EQ(parse_ipv4("10.65535"), 0x0A00FFFFu);
  EXPECT_FALSE(parse_ipv4("10.65536.1"));
  EXPECT_FALSE(parse_ipv4("4294967296"));
  EXPECT_FALSE(parse_ipv4("08.1.1.1"));
  EXPECT_FALSE(parse_ipv4("1..1"));

  using server::url::parse_ipv6;
  EXPECT_EQ(parse_ipv6("::1"), (server::url::Ipv6{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(parse_ipv6("fe80::1:2"), (server::url::Ipv6{0xfe80, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(parse_ipv6("::ffff:192.168.1.20"), (server::url::Ipv6{0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0114}));
  EXPECT_FALSE(parse_ipv6("1::2::3"));
  EXPECT_FALSE(parse_ipv6("12345::"));
  EXPECT_FALSE(parse_ipv6("1:2:3:4:5:6:7"));
  EXPECT_FALSE(parse_ipv6("::1.2.3"));
}

TEST(RequestHost, TableOfHostHeaders) {
  auto lan = [] { return std::string("10.1.2.3"); };
  struct Case {
    std::optional<std::string> host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "192.168.1.20:4177"},
      {"192.168.1.20:5000", "192.168.1.20:5000"},
      {"[fe80::1]", "[fe80::1]:4177"},
      {"[fe80::1]:5000", "[fe80::1]:5000"},
      {"fe80::1", "fe80::1"},
      {"host:70000", "host:70000:4177"},
      {"host:", "host::4177"},
      {"host:+80", "host:+80"},
      {"  192.168.1.20  ", "192.168.1.20:4177"},
      {std::nullopt, "10.1.2.3:4177"},
      {"   ", "10.1.2.3:4177"},
      {"bad\x7fhost", "10.1.2.3:4177"},
  };
  for (const auto& c : cases) {
    auto h = headers(c.host);
    EXPECT_EQ(server::request_host(h, 4177, lan), c.expected) << (c.host ? *c.host : "<none>");
  }
}

TEST(CompanionHttpPort, DiscoveryAddressMinusTwo) {
  EXPECT_EQ(server::companion_http_port("0.0.0.0:4179"), 4177);
  EXPECT_EQ(server::companion_http_port("[::]:4181"), 4179);
  EXPECT_EQ(server::companion_http_port("0.0.0.0:1"), 0);
  EXPECT_EQ(server::companion_http_port("0.0.0.0:2"), 0);
  EXPECT_EQ(server::companion_http_port("1.2.3.4:65535"), 65533);
  EXPECT_EQ(server::companion_http_port("not an address"), 4177);
  EXPECT_EQ(server::companion_http_port("0.0.0.0:99999"), 4177);
  EXPECT_EQ(server::companion_http_port("[::]"), 4177);
  EXPECT_EQ(server::companion_http_port("0.0.0.0"), 4177);
}

TEST(JsonContentType, DefinedOnce) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-www-form-urlencoded", false},
      {"json", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [value, expected] : cases) {
    HttpHeaders h;
    if (value) h.add("Content-Type", *value);
    EXPECT_EQ(server::is_json_content_type(h), expected) << (value ? *value : "<none>");
  }
}

TEST(Tokens, BearerHeaderForms) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Bearer abc", "abc"},
      {"Bearer  abc", " abc"},
      {"bearer abc", std::nullopt},
      {"BEARER abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer ab\x01" "c", std::nullopt},
      {"Bearer ab\xc3\xa9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    HttpHeaders h;
    h.add("Authorization", value);
    EXPECT_EQ(server::bearer_token(h), expected) << value;
  }
}

TEST(Tokens, QueryRecordAndPrecedence) {
  struct Case {
    std::optional<std::string> query;
    bool readable;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, std::nullopt},
      {"", true, std::nullopt},
      {"token=abc", true, "abc"},
      {"token=", true, ""},
      {"token", true, ""},
      {"x=1&token=a%20b", true, "a b"},
      {"token=a+b", true, "a b"},
      {"tok%65n=1", true, "1"},
      {"&&token=x&&", true, "x"},
      {"token=%zz", true, "%zz"},
      {"token=1&token=2", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> q;
    if (c.query) q = *c.query;
    auto r = server::parse_ws_auth(q);
    ASSERT_EQ(r.has_value(), c.readable) << (c.query ? *c.query : "<none>");
    if (r) {
      EXPECT_EQ(r->token, c.token) << *c.query;
    }
  }

  server::HttpRequest req;
  req.headers.add("Authorization", "Bearer header-token");
  EXPECT_EQ(server::query_then_bearer_token(req), "header-token");
  EXPECT_EQ(server::bearer_then_query_token(req), "header-token");
  req.query_token = "query-token";
  EXPECT_EQ(server::query_then_bearer_token(req), "query-token");
  EXPECT_EQ(server::bearer_then_query_token(req), "header-token");
  req.query_token = "";
  EXPECT_EQ(server::query_then_bearer_token(req), "") << "an empty query token still wins";
  server::HttpRequest lower;
  lower.headers.add("Authorization", "bearer header-token");
  lower.query_token = "query-token";
  EXPECT_EQ(server::bearer_then_query_token(lower), "query-token") << "a lower-case scheme is no token";
}

}  // namespace
