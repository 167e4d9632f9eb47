// The LAN discovery responder on real UDP sockets on this machine, and the endpoint routes on
// a real HTTP listener read with curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <cstdio>
#include <future>
#include <thread>

#include "discovery/endpoints.h"
#include "discovery/lan_discovery.h"
#include "fixtures/running_task.h"
#include "fixtures/udp_peer.h"
#include "platform/sim.h"
#include "server/config.h"
#include "server_net/http_server.h"
#include "server_net/router.h"
#include "fixtures/paired_state.h"

namespace asio = boost::asio;
using nlohmann::json;

namespace {

using fixtures::RunningTask;

// A port that was free a moment ago (the responder's reply names the port it is bound to).
std::uint16_t free_udp_port() { return fixtures::UdpPeer().port(); }

// ---- LAN discovery ---------------------------------------------------------------------------

class LanDiscoveryNet : public ::testing::Test {
 protected:
  fixtures::TempConfigDir config;
  std::string expected_reply;
  std::uint16_t port = free_udp_port();

  LanDiscoveryNet() {
    platform::sim_set("computerName", "Test\tMac " + std::string(100, 'm'));
    expected_reply = "ORBALUNE_HERE_V1\n" + server::desktop_id() + "\nTestMac " + std::string(72, 'm') + "\n" +
                     std::to_string(port - 2);
  }
  ~LanDiscoveryNet() override { platform::sim_reset(); }

  std::unique_ptr<RunningTask> start(std::string host, server::LanDiscoveryOptions options = {}) {
    return std::make_unique<RunningTask>([address = host + ":" + std::to_string(port), options](auto on_bound) mutable {
      options.on_bound = std::move(on_bound);
      return server::run_lan_discovery(address, options);
    });
  }
};

TEST_F(LanDiscoveryNet, AnswersTheExactRequestOnly) {
  auto responder = start("127.0.0.1");
  ASSERT_EQ(responder->port(), port);
  fixtures::UdpPeer phone;
  phone.send(port, "ORBALUNE_DISCOVER_V1\n");
  phone.send(port, "ORBALUNE_DISCOVER_V");
  phone.send(port, expected_reply);  // another desktop's announcement
  phone.send(port, std::string(500, 'x'));
  phone.send(port, "ORBALUNE_DISCOVER_V1");
  EXPECT_EQ(phone.receive(), expected_reply);
  // Bound to loopback: no periodic announcement follows.
  EXPECT_FALSE(phone.receive(std::chrono::milliseconds(300)));
  phone.send(port, "ORBALUNE_DISCOVER_V1");
  EXPECT_EQ(phone.receive(), expected_reply);
}

TEST_F(LanDiscoveryNet, AnnouncesAtOnceAndEvery750Milliseconds) {
  fixtures::UdpPeer listener;
  server::LanDiscoveryOptions options;
  options.announce_to = "127.0.0.1:" + std::to_string(listener.port());
  auto responder = start("0.0.0.0", options);
  const auto started = std::chrono::steady_clock::now();  // the socket is bound by now
  auto first = listener.receive();
  const auto first_at = std::chrono::steady_clock::now();
  auto second = listener.receive();
  const auto second_at = std::chrono::steady_clock::now();
  EXPECT_EQ(first, expected_reply);
  EXPECT_EQ(second, expected_reply);
  // The first leaves before one period has passed; the next comes a period later.
  EXPECT_LT(first_at - started, std::chrono::milliseconds(700));
  EXPECT_GE(second_at - first_at, std::chrono::milliseconds(700));
  // Requests are answered between announcements.
  fixtures::UdpPeer phone;
  phone.send(port, "ORBALUNE_DISCOVER_V1");
  EXPECT_EQ(phone.receive(), expected_reply);
}

TEST_F(LanDiscoveryNet, LoopbackResponderAnnouncesNothing) {
  fixtures::UdpPeer listener;
  server::LanDiscoveryOptions options;
  options.announce_to = "127.0.0.1:" + std::to_string(listener.port());
  auto responder = start("127.0.0.1", options);
  EXPECT_FALSE(listener.receive(std::chrono::milliseconds(1000)));
}

TEST_F(LanDiscoveryNet, TakenPortFailsAtBind) {
  fixtures::UdpPeer occupant(port);
  auto responder = start("127.0.0.1");
  EXPECT_EQ(responder->error(), "Address already in use");
}

// ---- Endpoint routes over HTTP -------------------------------------------------------------

struct Curl {
  int status = 0;
  std::string body;
};

Curl curl(const std::string& args) {
  Curl out;
  const std::string command = "curl -s -S --max-time 10 -w '\\n%{http_code}' " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::string all;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) all.append(buf.data(), n);
  ::pclose(p);
  auto nl = all.rfind('\n');
  if (nl == std::string::npos) return out;
  out.status = std::atoi(all.c_str() + nl + 1);
  out.body = all.substr(0, nl);
  return out;
}

TEST(EndpointRoutesNet, CurlReadsTheRoutes) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  fixtures::TempConfigDir config;
  fixtures::PairedState t;
  const std::string token(64, '7');
  t.pair(token, "phone-7");

  asio::io_context io;
  auto listener = asio::co_spawn(io, server::TcpListener::bind("127.0.0.1:0"), asio::use_future);
  io.run();
  auto bound = listener.get();
  ASSERT_TRUE(bound) << bound.error();
  const auto port = bound->local_address()->port;
  ASSERT_LE(port, 65531);  // P+4 must still be a port
  io.restart();
  // The routes of a run whose P is the bound port.
  server::Router router;
  server::add_endpoint_routes(router, t.state, server::PortPlan::for_port(port, "127.0.0.1"));
  router.restrict_browser_access();
  auto shared = std::make_shared<const server::Router>(std::move(router));
  asio::co_spawn(io, server::serve_http(*bound, shared), asio::detached);
  std::thread runner([&io] { io.run(); });

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto endpoints = curl(base + "/connection/endpoints");
  EXPECT_EQ(endpoints.status, 200);
  EXPECT_EQ(json::parse(endpoints.body)["ok"], true);

  auto missing = curl(base + "/device/status");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, "");
  auto status = curl("-H 'Authorization: Bearer " + token + "' " + base + "/device/status");
  EXPECT_EQ(status.status, 200);
  auto body = json::parse(status.body);
  EXPECT_EQ(body["device"]["id"], "phone-7");
  EXPECT_EQ(body["ws"], "ws://127.0.0.1:" + std::to_string(port) + "/ws");

  auto browser = curl("-H 'Accept: text/html' " + base + "/");
  EXPECT_EQ(browser.status, 307);
  auto descriptor = curl(base + "/");
  EXPECT_EQ(descriptor.status, 200);
  auto described = json::parse(descriptor.body);
  EXPECT_EQ(described["port"], port);
  EXPECT_EQ(described["trackpadUdp"], "127.0.0.1:" + std::to_string(port + 1));
  EXPECT_EQ(described["secureUrl"], "https://127.0.0.1:" + std::to_string(port + 3));
  EXPECT_EQ(described["secureTrackpadUdp"], "127.0.0.1:" + std::to_string(port + 4));

  bound->close();
  io.stop();
  runner.join();
}

}  // namespace
