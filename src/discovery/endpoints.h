// Under which addresses and ports devices reach this desktop: the connection endpoints (one per
// reachable IPv4 address, best first), the host helpers built on them, and the HTTP routes
// that hand them out: GET "/" (service descriptor), GET /connection/endpoints and
// GET /device/status.
//
// The certificate fingerprint published here is always the one of the identity the running
// TLS listener serves (the state bundle's), never one reloaded from disk.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/ports.h"
#include "server/state.h"
#include "server_net/http_message.h"
#include "support/json.h"

namespace server {

class Router;

inline constexpr int kTransportProtocolVersion = 3;

struct ConnectionEndpoint {
  std::string interface;
  std::string address;
  std::string http_url;
  std::string ws_url;
  std::string trackpad_udp;
  std::string secure_url;
  std::string secure_ws_url;
  std::string secure_trackpad_udp;
  std::string certificate_sha256;

  bool operator==(const ConnectionEndpoint&) const = default;
};

void to_json(support::json& j, const ConnectionEndpoint& e);
// Keys in declared order: interface, address, httpUrl, wsUrl, trackpadUdp, secureUrl,
// secureWsUrl, secureTrackpadUdp, certificateSha256.
void to_json(support::ordered_json& j, const ConnectionEndpoint& e);

// One address of a network interface as the system lists it.
struct SystemInterfaceAddress {
  std::string name;
  std::string ip;  // IPv4 dotted decimal or IPv6 text
};

// Every address of every interface (IPv4 and IPv6), in the system's order; none when the
// listing fails.
std::vector<SystemInterfaceAddress> list_interface_addresses();

// The ordering key of an endpoint; lower comes first.
struct EndpointRank {
  std::uint8_t interface_class = 1;  // 0 wifi/ethernet, 1 other, 2 virtual
  std::uint8_t address_class = 3;    // 0 192.168/16, 1 10/8, 2 172.16/12, 3 other
  std::string lower_name;            // the interface name in ASCII lower case
  std::uint32_t address = 0;         // IPv4 as a number; 0 for a text that is none

  auto operator<=>(const EndpointRank&) const = default;
  bool operator==(const EndpointRank&) const = default;
};

EndpointRank connection_endpoint_rank(std::string_view interface_name, std::string_view ipv4_address);

// Tunnels, VPNs, containers and virtual machines: the name (ASCII case ignored) contains one of
// "vethernet", "hyper-v", "wsl", "docker", "vmware", "virtualbox", "tailscale", "zerotier",
// "tunnel", "tun", "vpn", or begins with one of the Linux names "br-", "virbr", "veth", "tap",
// "wg".
bool is_virtual_interface(std::string_view name);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 (an IPv4 address in text form).
bool is_private_ipv4(std::string_view address);

// Endpoints of the given interface addresses: IPv6, 127.x.x.x, 0.0.0.0 and 169.254.x.x are
// skipped, the rest sorted stably by rank, and of each address only the first kept. Their
// URLs name the run's ports: P, P+1, P+3 and P+4.
std::vector<ConnectionEndpoint> connection_endpoints_from(const std::vector<SystemInterfaceAddress>& addresses,
                                                          std::string_view certificate_sha256, const PortPlan& ports);

// The endpoints of this machine now (the interfaces are listed at every call).
std::vector<ConnectionEndpoint> available_connection_endpoints(std::string_view certificate_sha256,
                                                               const PortPlan& ports);
// The same with the fingerprint of the bundle's transport identity (empty without one).
std::vector<ConnectionEndpoint> available_connection_endpoints(const CompanionState& state, const PortPlan& ports);

// The `address` of every endpoint, best first.
std::vector<std::string> connection_addresses();

// The first endpoint's address; else the system's default local IPv4 address; else
// "127.0.0.1".
std::string lan_ip();

// The port after the last ":" (decimal, an optional leading "+", at most 65535) plus 3,
// saturating at 65535; `fallback` (the run's P+3) when there is no such port.
std::uint16_t secure_port_for_host(std::string_view host, std::uint16_t fallback);

// "{host}:{port}", where host is, for a text beginning with "[", everything up to and including
// the first "]" (the whole text without one), else everything before the first ":".
std::string socket_host_with_port(std::string_view host, std::uint16_t port);

// The fingerprint of the bundle's transport identity, or "" without one.
std::string certificate_fingerprint(const CompanionState& state);

// GET "/": 307 to "/web" for a browser (a readable "accept" header containing "text/html"),
// else 200 with the service description.
HttpResponse service_descriptor(const CompanionState& state, const PortPlan& ports, const HttpRequest& request);
// GET /connection/endpoints: 200 {"endpoints":[...],"ok":true}.
HttpResponse connection_endpoints(const CompanionState& state, const PortPlan& ports, const HttpRequest& request);
// GET /device/status: the paired device's own record (its lastSeenAt now refreshed) and the
// URLs to use; 401 with an empty body for a missing, empty or unpaired token. The router
// reads the `token` query (a repeated one is refused with 400 before this runs).
HttpResponse device_status(const CompanionState& state, const PortPlan& ports, const HttpRequest& request);

// Adds GET "/", GET "/connection/endpoints" and GET "/device/status" bound to a copy of
// `state`. Call before Router::restrict_browser_access so the policy covers them.
void add_endpoint_routes(Router& router, const CompanionState& state, const PortPlan& ports);

}  // namespace server
