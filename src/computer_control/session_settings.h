// Where and how outgoing sessions connect: the peer's TLS port, the pause before a new attempt
// and the interval of the displays request.
#pragma once

#include <chrono>
#include <cstdint>

#include "computer_control/computer_control.h"

namespace computer_control {

inline constexpr std::chrono::seconds kReconnectDelay{2};
inline constexpr std::chrono::seconds kDisplaysInterval{3};

struct SessionSettings {
  std::uint16_t port = kPeerTlsPort;
  std::chrono::milliseconds reconnect_delay = kReconnectDelay;
  std::chrono::milliseconds displays_interval = kDisplaysInterval;
  // How long connecting, the TLS handshake and the upgrade may take together.
  std::chrono::milliseconds connect_limit{10000};
};

}  // namespace computer_control
