// GET /pair and POST /pair/confirm through the router, in process: the reply forms, the
// host-derived URLs, the address filter and the refusals of unfit bodies.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "fixtures/common.h"
#include "pairing/pairing.h"
#include "server_net/http_policy.h"
#include "server_net/router.h"
#include "support/json.h"

using namespace server;

namespace {

const std::string kRoutesDesktopToken = std::string(64, 'd');
const std::string kFingerprint = std::string(32, 'a') + std::string(32, '0');

PairingNetwork fake_network() {
  PairingNetwork n;
  n.lan_ip = [] { return std::string("192.168.1.20"); };
  n.endpoints = [] {
    return std::vector<InterfaceAddress>{
        {"en0", "192.168.1.20"},  {"wlan0", "10.0.0.7"},     {"bridge0", "172.16.4.2"},
        {"utun3", "10.8.0.2"},    {"docker0", "172.17.0.1"}, {"eth1", "203.0.113.5"},
        {"eth2", "172.32.0.5"},   {"tailscale0", "100.64.0.3"}, {"WSL-net", "192.168.50.1"},
    };
  };
  return n;
}

class PairRoutesTest : public ::testing::Test {
 protected:
  fixtures::ScopedManualClock clock;
  fixtures::TempConfigDir dir;
  CompanionState state = [] {
    auto s = make_bare_state(kRoutesDesktopToken);
    s.transport_identity.fingerprint = std::make_shared<const std::string>(kFingerprint);
    return s;
  }();
  Router router = routes_for(PortPlan{});

  // The routes of a run whose ports are `ports`.
  Router routes_for(const PortPlan& ports) {
    Router r;
    add_pairing_routes(r, state, ports, fake_network());
    r.restrict_browser_access();
    return r;
  }

  HttpResponse send(HttpRequest req) {
    if (!req.peer) req.peer = PeerAddress{"192.168.1.50", 50000};
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, router.dispatch(req), boost::asio::use_future);
    io.run();
    return f.get();
  }
  HttpResponse get_pair(std::optional<std::string> host) {
    HttpRequest req;
    req.method = "GET";
    req.target = "/pair";
    if (host) req.headers.add("Host", *host);
    return send(std::move(req));
  }
  HttpResponse post_confirm(std::string body, std::string content_type = "application/json",
                            std::string host = "192.168.1.20:4177") {
    HttpRequest req;
    req.method = "POST";
    req.target = "/pair/confirm";
    req.headers.add("Host", host);
    if (!content_type.empty()) req.headers.add("Content-Type", content_type);
    req.body = std::move(body);
    return send(std::move(req));
  }
};

TEST_F(PairRoutesTest, ClosedWindowIs423) {
  auto r = get_pair("192.168.1.20:4177");
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, R"({"error":"pairing_closed"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

TEST_F(PairRoutesTest, OpenWindowIsDescribedWithoutItsPin) {
  auto window = start_pairing(state, fake_network());
  auto r = get_pair("192.168.1.20:4177");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body.find(window.pin), std::string::npos);
  // Declared key order.
  const std::string expected =
      R"({"id":")" + window.id + R"(","desktopId":")" + window.desktop_id + R"(","desktopName":")" +
      window.desktop_name + R"(","pairUrl":"http://192.168.1.20:4177/pair","expiresAt":")" + window.expires_at +
      R"(","secureUrl":"https://192.168.1.20:4180","secureWsUrl":"wss://192.168.1.20:4180/ws","certificateSha256":")" +
      kFingerprint +
      R"(","transportProtocolVersion":3,"computerControlVersion":1,"connectionAddresses":["192.168.1.20","10.0.0.7","172.16.4.2"]})";
  EXPECT_EQ(r.body, expected);
}

TEST_F(PairRoutesTest, UrlsFollowTheHostTheClientUsed) {
  start_pairing(state, fake_network());
  struct Case {
    std::optional<std::string> host;
    std::string pair_url, secure_url;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "http://192.168.1.20:4177/pair", "https://192.168.1.20:4180"},
      {"192.168.1.20:5000", "http://192.168.1.20:5000/pair", "https://192.168.1.20:5003"},
      {"[fe80::1]:4177", "http://[fe80::1]:4177/pair", "https://[fe80::1]:4180"},
      {"mymac.local:65534", "http://mymac.local:65534/pair", "https://mymac.local:65535"},
      {std::nullopt, "", ""},  // no Host: refused by the browser-access policy
  };
  for (const auto& c : cases) {
    auto r = get_pair(c.host);
    if (c.pair_url.empty()) {
      EXPECT_EQ(r.status, 403);
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.host.value_or("-");
    auto j = support::json::parse(r.body);
    EXPECT_EQ(j.at("pairUrl"), c.pair_url);
    EXPECT_EQ(j.at("secureUrl"), c.secure_url);
    std::string ws = c.secure_url;
    EXPECT_EQ(j.at("secureWsUrl"), ws.replace(0, 5, "wss") + "/ws");
  }
  // Called directly without a Host header, the LAN address stands in.
  HttpHeaders none;
  auto direct = pair(state, none, fake_network(), PortPlan{});
  EXPECT_EQ(direct.body.at("pairUrl"), "http://192.168.1.20:4177/pair");
}

TEST_F(PairRoutesTest, PublishedPortsFollowTheListenersPort) {
  for (const std::uint16_t p : {5000, 65531}) {
    SCOPED_TRACE(p);
    const auto ports = PortPlan::for_port(p);
    const std::string pair_url = "http://192.168.1.20:" + std::to_string(p) + "/pair";
    const std::string secure_url = "https://192.168.1.20:" + std::to_string(p + 3);
    router = routes_for(ports);

    // The window names P in its pairing URL.
    auto window = start_pairing(state, fake_network(), p);
    EXPECT_EQ(window.pair_url, pair_url);
    {
      auto model = state.lock_model();
      EXPECT_EQ(start_session(*model, DesktopFacts{"desktop-id", "Desktop"}, "10.0.0.7", p).pair_url,
                "http://10.0.0.7:" + std::to_string(p) + "/pair");
    }

    // GET /pair with a host that names no port, and without a Host header at all.
    auto r = get_pair("192.168.1.20");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = support::json::parse(r.body);
    HttpHeaders none;
    auto direct = pair(state, none, fake_network(), ports);
    ASSERT_EQ(direct.status, 200);
    for (const auto& body : {support::ordered_json(j), direct.body}) {
      EXPECT_EQ(body.at("pairUrl"), pair_url);
      EXPECT_EQ(body.at("secureUrl"), secure_url);
      EXPECT_EQ(body.at("secureWsUrl"), "wss://192.168.1.20:" + std::to_string(p + 3) + "/ws");
    }
    for (int port = 4177; port <= 4181; ++port) {
      for (const char* key : {"pairUrl", "secureUrl", "secureWsUrl"})
        EXPECT_EQ(j.at(key).get<std::string>().find(std::to_string(port)), std::string::npos) << key;
    }
  }
}

TEST_F(PairRoutesTest, ConfirmOverHttp) {
  auto window = start_pairing(state, fake_network());
  auto wrong = post_confirm(R"({"pin":")" + std::string(window.pin == "111111" ? "222222" : "111111") + R"("})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"invalid_or_expired_pin"})");

  auto r = post_confirm(R"({"pin":")" + window.pin + R"(","name":null,"platform":"android","extra":[1,{"a":1,"a":2}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  auto j = support::json::parse(r.body);
  EXPECT_EQ(r.body.rfind(R"({"device":{)", 0), 0u);  // keys ascending: device before token
  EXPECT_EQ(j.at("device").at("name"), "Mobile Device");
  EXPECT_EQ(j.at("device").at("platform"), "android");
  EXPECT_EQ(j.at("token").get<std::string>().size(), 64u);
  // The peer's address counts: the wrong PIN above came from the same one and is forgotten.
  EXPECT_FALSE(state.lock_model()->pairing_failures.contains("192.168.1.50"));
}

TEST_F(PairRoutesTest, UnfitBodiesAreRefusedBeforeAnyCheck) {
  auto window = start_pairing(state, fake_network());
  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
    int status;
  };
  const std::string pin = R"("pin":")" + window.pin + R"(")";
  const std::vector<Case> cases = {
      {"no content type", "{" + pin + "}", "", 415},
      {"text content type", "{" + pin + "}", "text/plain", 415},
      {"not JSON", "{" + pin, "application/json", 400},
      {"empty body", "", "application/json", 400},
      {"array", "[" + pin.substr(6) + "]", "application/json", 422},
      {"missing pin", R"({"name":"x"})", "application/json", 422},
      {"pin is a number", R"({"pin":123456})", "application/json", 422},
      {"pin is null", R"({"pin":null})", "application/json", 422},
      {"name is a number", "{" + pin + R"(,"name":5})", "application/json", 422},
      {"sessionId is a bool", "{" + pin + R"(,"sessionId":true})", "application/json", 422},
      {"repeated pin", "{" + pin + "," + pin + "}", "application/json", 422},
      {"repeated optional", "{" + pin + R"(,"name":"a","name":"b"})", "application/json", 422},
      {"json suffix type", "{" + pin + "}", "application/vnd.orbalune+json; charset=utf-8", 200},
  };
  for (const auto& c : cases) {
    auto r = post_confirm(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  // None of the refusals counted as a wrong PIN, and only one device paired.
  EXPECT_TRUE(state.lock_model()->pairing_failures.empty());
  EXPECT_EQ(state.lock_model()->devices_by_token.size(), 2u);
}

TEST_F(PairRoutesTest, OversizedBodyIs413) {
  start_pairing(state, fake_network());
  std::string body = R"({"pin":"1","pad":")" + std::string(kGeneralBodyLimit, 'x') + R"("})";
  HttpRequest req;
    req.method = "POST";
    req.target = "/pair/confirm";
  req.headers.add("Host", "192.168.1.20:4177");
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Content-Length", std::to_string(body.size()));
  req.body = body;
  EXPECT_EQ(send(std::move(req)).status, 413);
}

TEST_F(PairRoutesTest, BrowserPolicyCoversBothRoutes) {
  start_pairing(state, fake_network());
  EXPECT_EQ(get_pair("203.0.113.7:4177").status, 403);
  HttpRequest req;
    req.method = "GET";
    req.target = "/pair";
  req.headers.add("Host", "192.168.1.20:4177");
  req.headers.add("Origin", "http://evil.example");
  EXPECT_EQ(send(std::move(req)).status, 403);
  EXPECT_EQ(post_confirm(R"({"pin":"1"})", "application/json", "attacker.example").status, 403);
}

}  // namespace
