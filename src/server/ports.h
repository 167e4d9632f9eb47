// The ports of one run of the companion server, all derived from P, the plain listener's port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace server {

// Where one run listens: the plain listener's host and P, with every port derived from P.
// The program asks for a plan with `listen` (P 0: the system picks the plain listener's port);
// the run learns the bound P and hands features `bound_to(P)`. The TLS listener and the fast
// lane follow the bound P, the plain trackpad lane and the discovery responder the P asked
// for; the two agree unless P 0 was asked for (the lanes then sit on ports 1 and 2).
struct PortPlan {
  static constexpr std::uint16_t kDefaultPort = 4177;

  std::string host = "0.0.0.0";        // the plain listener's host: an IPv4 or IPv6 literal
  std::uint16_t http = 4177;           // P: plain HTTP and WebSocket
  std::uint16_t trackpad_udp = 4178;   // P+1: plain trackpad lane
  std::uint16_t lan_discovery = 4179;  // P+2: LAN discovery responder
  std::uint16_t secure = 4180;         // P+3: TLS listener
  std::uint16_t fast_lane = 4181;      // P+4: encrypted fast lane

  // The plan for listening on `host` (an IP literal, "127.0.0.1" or "::") at P: every port
  // derived from P, none above 65535. A host that is no IP literal is an error that names it.
  static support::Result<PortPlan> listen(std::string_view host, std::uint16_t p);

  // Every port derived from P without a check of the host; P must be at most 65531.
  static PortPlan for_port(std::uint16_t p, std::string host = "0.0.0.0");

  // The plan once the plain listener is bound to P `bound` (at most 65531): P, the TLS
  // listener and the fast lane follow it; the plain lane and the discovery responder keep
  // their ports.
  PortPlan bound_to(std::uint16_t bound) const;

  // The socket address of `port` on the plan's host: "0.0.0.0:4178", "[::1]:4178".
  std::string address(std::uint16_t port) const;

  bool operator==(const PortPlan&) const = default;
};

}  // namespace server
