// Host texts of the pairing reply: the TLS port that belongs to a host and port, a host with
// another port, and interface names that do not lead to this desktop from a phone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server::pairing_host {

// The port after the last ":" (an optional "+", at most 65535) plus 3, saturating at 65535;
// 4180 when there is no such port.
std::uint16_t secure_port_for_host(std::string_view host);

// "{host}:{port}": for a text beginning with "[" the host is everything up to and including
// the first "]" (the whole text without one), else everything before the first ":".
std::string socket_host_with_port(std::string_view host, std::uint16_t port);

// Names of tunnels, VPNs, containers and virtual machines (ASCII case ignored).
bool is_virtual_interface(std::string_view name);

}  // namespace server::pairing_host
