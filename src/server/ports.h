// The ports of one run of the companion server, all derived from P, the plain listener's port.
#pragma once

#include <cstdint>
#include <string>

namespace server {

// P and the ports of one run, as its listeners have them. The plain trackpad lane and the
// discovery responder take their ports from the address text, the TLS listener and the fast
// lane from the bound plain listener; the two agree unless the address asks for port 0.
struct PortPlan {
  std::string host = "0.0.0.0";        // the plain listener's host
  std::uint16_t http = 4177;           // P: plain HTTP and WebSocket
  std::uint16_t trackpad_udp = 4178;   // P+1: plain trackpad lane
  std::uint16_t lan_discovery = 4179;  // P+2: LAN discovery responder
  std::uint16_t secure = 4180;         // P+3: TLS listener
  std::uint16_t fast_lane = 4181;      // P+4: encrypted fast lane

  // Every port derived from P; P must be at most 65531.
  static PortPlan for_port(std::uint16_t p, std::string host = "0.0.0.0");
};

}  // namespace server
