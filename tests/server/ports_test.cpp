// The port plan of a run: the ports derived from P, the plan once the listener is bound, the
// listening host and the socket addresses the lanes bind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ports.h"

namespace {

struct Ports {
  std::uint16_t http, trackpad_udp, lan_discovery, secure, fast_lane;
};

void expect_ports(const server::PortPlan& plan, Ports want, const std::string& what) {
  EXPECT_EQ(plan.http, want.http) << what;
  EXPECT_EQ(plan.trackpad_udp, want.trackpad_udp) << what;
  EXPECT_EQ(plan.lan_discovery, want.lan_discovery) << what;
  EXPECT_EQ(plan.secure, want.secure) << what;
  EXPECT_EQ(plan.fast_lane, want.fast_lane) << what;
}

TEST(PortPlan, PortsDerivedFromP) {
  struct Case {
    const char* host;
    std::uint16_t p;
    Ports want;
    const char* lane_address;  // address(trackpad_udp)
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", 4177, {4177, 4178, 4179, 4180, 4181}, "0.0.0.0:4178"},
      {"127.0.0.1", 5000, {5000, 5001, 5002, 5003, 5004}, "127.0.0.1:5001"},
      {"::", 5000, {5000, 5001, 5002, 5003, 5004}, "[::]:5001"},
      {"::1", 0, {0, 1, 2, 3, 4}, "[::1]:1"},
      // Near the top nothing wraps round; the run refuses such a P when it binds.
      {"0.0.0.0", 65534, {65534, 65535, 65535, 65535, 65535}, "0.0.0.0:65535"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.host) + " P " + std::to_string(c.p);
    auto plan = server::PortPlan::listen(c.host, c.p);
    ASSERT_TRUE(plan) << what << ": " << plan.error();
    EXPECT_EQ(plan->host, c.host) << what;
    expect_ports(*plan, c.want, what);
    EXPECT_EQ(plan->address(plan->trackpad_udp), c.lane_address) << what;
  }
  // The desktop mode's plan is the default one.
  EXPECT_EQ(*server::PortPlan::listen("0.0.0.0", server::PortPlan::kDefaultPort), server::PortPlan{});
}

TEST(PortPlan, BoundListenerGivesP) {
  struct Case {
    std::uint16_t asked, bound;
    Ports want;
  };
  // The TLS listener and the fast lane follow the bound P; the plain lane and the discovery
  // responder keep the ports asked for, which differ from P+1 and P+2 only when P 0 was asked.
  for (const Case c : {Case{0, 40000, {40000, 1, 2, 40003, 40004}}, Case{4177, 4177, {4177, 4178, 4179, 4180, 4181}},
                       Case{0, 65531, {65531, 1, 2, 65534, 65535}}}) {
    const std::string what = "asked " + std::to_string(c.asked) + ", bound " + std::to_string(c.bound);
    auto asked = server::PortPlan::listen("127.0.0.1", c.asked);
    ASSERT_TRUE(asked) << what;
    const auto plan = asked->bound_to(c.bound);
    EXPECT_EQ(plan.host, "127.0.0.1") << what;
    expect_ports(plan, c.want, what);
  }
}

TEST(PortPlan, HostMustBeAnIpLiteral) {
  for (const char* host : {"localhost", "", " 127.0.0.1", "127.0.0.1:4177", "[::1]", "1.2.3", "256.0.0.1", "::1%lo"}) {
    auto plan = server::PortPlan::listen(host, 4177);
    ASSERT_FALSE(plan) << '"' << host << "\" was taken";
    EXPECT_EQ(plan.error(), "not an IP address: \"" + std::string(host) + "\"");
  }
  // Outside text is escaped in the sentence.
  auto odd = server::PortPlan::listen("bad\nhost", 4177);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().find('\n'), std::string::npos);
}

}  // namespace
