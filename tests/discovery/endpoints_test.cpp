// Connection endpoints: ranking, filtering, the host helpers, and the three routes through the
// router (policy, token readers and all).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/endpoints.h"
#include "server/config.h"
#include "server_net/router.h"
#include "fixtures/paired_state.h"

using nlohmann::json;
using server::SystemInterfaceAddress;

namespace {

std::vector<std::string> order(const std::vector<server::ConnectionEndpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(e.interface + "=" + e.address);
  return out;
}

TEST(InterfaceNames, VirtualOnesAreRecognised) {
  const std::pair<const char*, bool> cases[] = {
      {"utun3", true},        {"vEthernet (WSL)", true}, {"Hyper-V switch", true}, {"docker0", true},
      {"VMware Net", true},   {"VirtualBox", true},      {"tailscale0", true},     {"ZeroTier One", true},
      {"tunnel0", true},      {"tun0", true},            {"myvpn", true},          {"br-1a2b3c", true},
      {"virbr0", true},       {"veth12ab", true},        {"tap0", true},           {"wg0", true},
      {"en0", false},         {"eth0", false},           {"wlp2s0", false},        {"enp3s0", false},
      {"bridge0", false},     {"lo", false},             {"ens33", false},         {"lan0", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(server::is_virtual_interface(name), expected) << name;
}

TEST(EndpointRank, ClassesThenNameThenAddress) {
  struct Case {
    const char* name;
    const char* address;
    int interface_class;
    int address_class;
  };
  const Case cases[] = {
      {"en0", "192.168.1.20", 0, 0},   {"utun3", "10.8.0.2", 2, 1},       {"Wi-Fi", "172.20.0.5", 0, 2},
      {"WLAN", "172.32.0.5", 0, 3},    {"Ethernet 2", "8.8.8.8", 0, 3},   {"bridge0", "10.0.0.7", 1, 1},
      {"en7", "192.168.2.3", 1, 0},    {"wlp2s0", "192.168.0.9", 0, 0},   {"enp3s0", "10.1.1.1", 0, 1},
      {"eno1", "172.16.0.1", 0, 2},    {"ens33", "172.31.255.255", 0, 2}, {"eth1", "1.2.3.4", 0, 3},
      {"veth9", "192.168.5.5", 2, 0},  {"lan0", "not an address", 1, 3},
  };
  for (const auto& c : cases) {
    auto r = server::connection_endpoint_rank(c.name, c.address);
    EXPECT_EQ(r.interface_class, c.interface_class) << c.name;
    EXPECT_EQ(r.address_class, c.address_class) << c.address;
  }
  EXPECT_EQ(server::connection_endpoint_rank("lan0", "not an address").address, 0u);
  EXPECT_EQ(server::connection_endpoint_rank("EN0", "1.2.3.4").lower_name, "en0");
  EXPECT_EQ(server::connection_endpoint_rank("x", "1.2.3.4").address, 0x01020304u);
}

TEST(ConnectionEndpoints, SortedFilteredAndDeduplicated) {
  const std::vector<SystemInterfaceAddress> listed = {
      {"lo", "127.0.0.1"},        {"utun3", "10.8.0.2"},      {"en0", "fe80::1"},      {"en0", "192.168.1.20"},
      {"awdl0", "169.254.3.4"},   {"anpi0", "0.0.0.0"},        {"bridge0", "10.0.0.7"}, {"en7", "192.168.2.3"},
      {"en5", "192.168.1.20"},    {"aa_dup", "10.0.0.7"},
  };
  const server::PortPlan ports;  // P = 4177
  auto endpoints = server::connection_endpoints_from(listed, "fp", ports);
  EXPECT_EQ(order(endpoints), (std::vector<std::string>{"en0=192.168.1.20", "en7=192.168.2.3", "aa_dup=10.0.0.7",
                                                        "utun3=10.8.0.2"}));
  // 10.0.0.7 on en0 (class 0) comes before both class-1 addresses.
  auto with_en0 = server::connection_endpoints_from(
      {{"bridge0", "10.0.0.7"}, {"en7", "192.168.2.3"}, {"en0", "10.0.0.8"}}, "", ports);
  EXPECT_EQ(order(with_en0), (std::vector<std::string>{"en0=10.0.0.8", "en7=192.168.2.3", "bridge0=10.0.0.7"}));
  // Same interface: the lower address first.
  auto same = server::connection_endpoints_from({{"en0", "10.0.0.2"}, {"en0", "10.0.0.1"}}, "", ports);
  EXPECT_EQ(order(same), (std::vector<std::string>{"en0=10.0.0.1", "en0=10.0.0.2"}));
  EXPECT_TRUE(server::connection_endpoints_from({{"lo", "127.0.0.1"}, {"lo", "::1"}}, "fp", ports).empty());

  const auto& e = endpoints.front();
  EXPECT_EQ(e.http_url, "http://192.168.1.20:4177");
  EXPECT_EQ(e.ws_url, "ws://192.168.1.20:4177/ws");
  EXPECT_EQ(e.trackpad_udp, "192.168.1.20:4178");
  EXPECT_EQ(e.secure_url, "https://192.168.1.20:4180");
  EXPECT_EQ(e.secure_ws_url, "wss://192.168.1.20:4180/ws");
  EXPECT_EQ(e.secure_trackpad_udp, "192.168.1.20:4181");
  EXPECT_EQ(e.certificate_sha256, "fp");

  support::ordered_json ordered = e;
  EXPECT_EQ(support::dump_compact(ordered),
            R"({"interface":"en0","address":"192.168.1.20","httpUrl":"http://192.168.1.20:4177",)"
            R"("wsUrl":"ws://192.168.1.20:4177/ws","trackpadUdp":"192.168.1.20:4178",)"
            R"("secureUrl":"https://192.168.1.20:4180","secureWsUrl":"wss://192.168.1.20:4180/ws",)"
            R"("secureTrackpadUdp":"192.168.1.20:4181","certificateSha256":"fp"})");
}

TEST(ConnectionEndpoints, OnlyLoopbackInThisNamespaceGivesNoneAndAFallbackAddress) {
  // Tests run in a namespace with loopback alone (or on a real machine with real interfaces):
  // whatever the machine has, the list is the filtered, ranked form of its interfaces.
  auto listed = server::list_interface_addresses();
  const auto ports = server::PortPlan::for_port(5000);
  EXPECT_EQ(server::available_connection_endpoints("x", ports), server::connection_endpoints_from(listed, "x", ports));
  auto addresses = server::connection_addresses();
  const std::string ip = server::lan_ip();
  EXPECT_FALSE(ip.empty());
  if (!addresses.empty()) {
    EXPECT_EQ(ip, addresses.front());
  } else if (std::none_of(listed.begin(), listed.end(), [](auto& a) { return a.name != "lo"; })) {
    EXPECT_EQ(ip, "127.0.0.1");
  }
}

TEST(HostHelpers, SecurePortAndHostWithPort) {
  const std::pair<const char*, std::uint16_t> secure[] = {
      {"192.168.1.20:4177", 4180}, {"[fe80::1]:4177", 4180}, {"192.168.1.20", 4180}, {"host:", 4180},
      {"host:abc", 4180},          {"host:+4177", 4180},     {"host:65533", 65535},   {"host:65535", 65535},
      {"host:65536", 4180},        {"host:-1", 4180},        {"[fe80::1]", 4180},     {"host:0", 3},
  };
  for (const auto& [host, port] : secure) EXPECT_EQ(server::secure_port_for_host(host, 4180), port) << host;
  // Without a port in the host the run's own P+3 is named.
  EXPECT_EQ(server::secure_port_for_host("desk.local", 5003), 5003);
  EXPECT_EQ(server::secure_port_for_host("desk.local:5000", 4180), 5003);

  struct Case {
    const char* host;
    std::uint16_t port;
    const char* expected;
  };
  const Case with_port[] = {
      {"192.168.1.20:4177", 4180, "192.168.1.20:4180"}, {"[fe80::1]:4177", 4180, "[fe80::1]:4180"},
      {"example", 4178, "example:4178"},                {"[fe80::1", 4181, "[fe80::1:4181"},
      {"a:b:c", 1, "a:1"},                              {"[::1]x:5", 2, "[::1]:2"},
  };
  for (const auto& c : with_port) EXPECT_EQ(server::socket_host_with_port(c.host, c.port), c.expected) << c.host;
}

// ---- Routes -------------------------------------------------------------------------------

class EndpointRoutes : public ::testing::Test {
 protected:
  fixtures::TempConfigDir config;
  fixtures::PairedState t;
  server::Router router;
  boost::asio::io_context io;

  EndpointRoutes() { serve(server::PortPlan{}); }

  // The routes of a run whose ports are `ports`.
  void serve(const server::PortPlan& ports) {
    router = server::Router();
    server::add_endpoint_routes(router, t.state, ports);
    router.restrict_browser_access();
  }

  server::HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    server::HttpRequest req;
    req.method = "GET";
    req.target = target;
    req.peer = server::PeerAddress{"127.0.0.1", 50000};
    for (auto& [n, v] : headers) req.headers.add(n, v);
    // Every HTTP/1.1 request names a host; the browser policy refuses one that does not.
    if (!req.headers.contains("host")) req.headers.add("host", "127.0.0.1:4177");
    auto f = boost::asio::co_spawn(io, router.dispatch(req), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
  }
};

TEST_F(EndpointRoutes, ServiceDescriptorForProgramsAndRedirectForBrowsers) {
  auto browser = get("/", {{"host", "192.168.1.20:4177"}, {"accept", "text/html,application/xhtml+xml"}});
  EXPECT_EQ(browser.status, 307);
  EXPECT_EQ(browser.headers.get("location").value_or(""), "/web");

  auto r = get("/", {{"host", "192.168.1.20:4177"}, {"accept", "application/json"}});
  ASSERT_EQ(r.status, 200);
  auto body = json::parse(r.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["service"], "brisquell-desktop");
  EXPECT_EQ(body["desktopId"], server::desktop_id());
  EXPECT_EQ(body["desktopName"], server::hostname());
  EXPECT_EQ(body["port"], 4177);
  EXPECT_EQ(body["ws"], "ws://192.168.1.20:4177/ws");
  EXPECT_EQ(body["trackpadUdp"], "192.168.1.20:4178");
  EXPECT_EQ(body["secureUrl"], "https://192.168.1.20:4180");
  EXPECT_EQ(body["secureWs"], "wss://192.168.1.20:4180/ws");
  EXPECT_EQ(body["secureTrackpadUdp"], "192.168.1.20:4181");
  EXPECT_EQ(body["certificateSha256"], fixtures::kPairedStateFingerprint);
  EXPECT_EQ(body["transportProtocolVersion"], 3);
  EXPECT_TRUE(body["endpoints"].is_array());
  // Generic object: keys in ascending byte order.
  EXPECT_TRUE(r.body.starts_with(R"({"certificateSha256":)")) << r.body;

  // The request's own port is followed; IPv6 hosts keep their brackets.
  auto v6 = json::parse(get("/", {{"host", "[fe80::1]:5000"}}).body);
  EXPECT_EQ(v6["port"], 5000);
  EXPECT_EQ(v6["secureUrl"], "https://[fe80::1]:5003");
  EXPECT_EQ(v6["trackpadUdp"], "[fe80::1]:4178");
  // A host without a port gets the default one.
  auto bare = json::parse(get("/", {{"host", "desk.local"}}).body);
  EXPECT_EQ(bare["ws"], "ws://desk.local:4177/ws");
  EXPECT_EQ(bare["secureWs"], "wss://desk.local:4180/ws");
  // An accept header that is not readable text does not redirect.
  EXPECT_EQ(get("/", {{"accept", "text/html\x01"}}).status, 200);
}

TEST_F(EndpointRoutes, EndpointListNeedsNoToken) {
  auto r = get("/connection/endpoints");
  ASSERT_EQ(r.status, 200);
  auto body = json::parse(r.body);
  EXPECT_EQ(body["ok"], true);
  json expected = json::array();
  for (const auto& e : server::available_connection_endpoints(t.state, server::PortPlan{})) expected.push_back(e);
  EXPECT_EQ(body["endpoints"], expected);
}

TEST_F(EndpointRoutes, DeviceStatusAnswersOnlyPairedTokens) {
  const std::string paired(64, '1'), other(64, '2');
  t.pair(paired, "phone-1");
  t.pair(other, "phone-2");

  auto ok = get("/device/status?token=" + paired, {{"host", "10.0.0.5:4177"}});
  ASSERT_EQ(ok.status, 200);
  auto body = json::parse(ok.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["device"]["id"], "phone-1");
  EXPECT_EQ(body["ws"], "ws://10.0.0.5:4177/ws");
  EXPECT_EQ(body["trackpadUdp"], "10.0.0.5:4178");
  EXPECT_TRUE(body["endpoints"].is_array());
  // lastSeenAt is refreshed in the model (not written, not broadcast).
  {
    auto model = t.state.lock_model();
    ASSERT_TRUE(model->devices_by_token[paired].last_seen_at);
    EXPECT_EQ(body["device"]["lastSeenAt"], *model->devices_by_token[paired].last_seen_at);
  }
  EXPECT_FALSE(std::filesystem::exists(config.path() / "paired-devices.json"));

  struct Case {
    std::string why;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string device;
  };
  const std::vector<Case> cases = {
      {"no token", "/device/status", {}, 401, ""},
      {"empty query token", "/device/status?token=", {}, 401, ""},
      {"unpaired token", "/device/status?token=" + std::string(64, '9'), {}, 401, ""},
      {"bearer token", "/device/status", {{"authorization", "Bearer " + other}}, 200, "phone-2"},
      {"bearer with nothing", "/device/status", {{"authorization", "Bearer "}}, 401, ""},
      {"other scheme", "/device/status", {{"authorization", "Basic " + other}}, 401, ""},
      {"query wins over a paired bearer", "/device/status?token=" + std::string(64, '9'),
       {{"authorization", "Bearer " + other}}, 401, ""},
      {"query wins when both are paired", "/device/status?token=" + paired, {{"authorization", "Bearer " + other}}, 200,
       "phone-1"},
      {"repeated token", "/device/status?token=" + paired + "&token=" + paired, {}, 400, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.why;
    if (c.status == 401) {
      EXPECT_TRUE(r.body.empty()) << c.why;
    }
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body)["device"]["id"], c.device) << c.why;
    }
  }
}

TEST_F(EndpointRoutes, BrowserPolicyStillApplies) {
  // A page on a foreign origin cannot read the routes.
  EXPECT_EQ(get("/connection/endpoints", {{"host", "127.0.0.1:4177"}, {"origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(get("/connection/endpoints", {{"host", "127.0.0.1:4177"}}).status, 200);
}

// ---- Published ports follow P --------------------------------------------------------------

// Whether a text names one of the default ports 4177..4181.
bool names_a_default_port(const std::string& text) {
  for (int port = 4177; port <= 4181; ++port)
    if (text.find(std::to_string(port)) != std::string::npos) return true;
  return false;
}

TEST_F(EndpointRoutes, PublishedPortsFollowTheListenersPort) {
  const std::string token(64, '1');
  t.pair(token, "phone-1");
  for (const std::uint16_t p : {5000, 65531}) {
    SCOPED_TRACE(p);
    const auto ports = server::PortPlan::for_port(p);
    const auto port = [p](int offset) { return std::to_string(p + offset); };

    // One endpoint, in both JSON forms.
    auto endpoints = server::connection_endpoints_from({{"en0", "192.168.1.20"}}, "fp", ports);
    ASSERT_EQ(endpoints.size(), 1u);
    const json generic = endpoints[0];
    const support::ordered_json ordered = endpoints[0];
    const std::pair<const char*, std::string> urls[] = {
        {"httpUrl", "http://192.168.1.20:" + port(0)},        {"wsUrl", "ws://192.168.1.20:" + port(0) + "/ws"},
        {"trackpadUdp", "192.168.1.20:" + port(1)},           {"secureUrl", "https://192.168.1.20:" + port(3)},
        {"secureWsUrl", "wss://192.168.1.20:" + port(3) + "/ws"}, {"secureTrackpadUdp", "192.168.1.20:" + port(4)},
    };
    for (const auto& [key, value] : urls) {
      EXPECT_EQ(generic[key], value) << key;
      EXPECT_EQ(ordered[key], value) << key;
    }
    EXPECT_FALSE(names_a_default_port(generic.dump()));
    EXPECT_FALSE(names_a_default_port(support::dump_compact(ordered)));

    // The routes, asked with a host that names no port.
    serve(ports);
    auto descriptor = json::parse(get("/", {{"host", "desk.local"}}).body);
    EXPECT_EQ(descriptor["port"], p);
    EXPECT_EQ(descriptor["ws"], "ws://desk.local:" + port(0) + "/ws");
    EXPECT_EQ(descriptor["trackpadUdp"], "desk.local:" + port(1));
    EXPECT_EQ(descriptor["secureUrl"], "https://desk.local:" + port(3));
    EXPECT_EQ(descriptor["secureWs"], "wss://desk.local:" + port(3) + "/ws");
    EXPECT_EQ(descriptor["secureTrackpadUdp"], "desk.local:" + port(4));
    // Whatever interfaces this machine has, their endpoints name the same ports.
    for (const auto& e : descriptor["endpoints"])
      EXPECT_EQ(e["secureTrackpadUdp"], e["address"].get<std::string>() + ":" + port(4));
    // The desktop's id and name are random or the machine's: only the rest is searched.
    descriptor.erase("desktopId");
    descriptor.erase("desktopName");
    EXPECT_FALSE(names_a_default_port(descriptor.dump())) << descriptor.dump();

    auto status = json::parse(get("/device/status?token=" + token, {{"host", "desk.local"}}).body);
    EXPECT_EQ(status["ws"], "ws://desk.local:" + port(0) + "/ws");
    EXPECT_EQ(status["trackpadUdp"], "desk.local:" + port(1));
    status.erase("device");
    EXPECT_FALSE(names_a_default_port(status.dump())) << status.dump();

    auto listed = get("/connection/endpoints", {{"host", "desk.local"}});
    EXPECT_EQ(listed.status, 200);
    EXPECT_FALSE(names_a_default_port(listed.body)) << listed.body;
  }
}

}  // namespace
