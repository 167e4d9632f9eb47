// The DNS service advertisement: this desktop announces itself by multicast DNS service
// discovery as "_brisquell._tcp" through the system's Avahi daemon, so phones, tablets and
// other desktops find it without typing an address.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/endpoints.h"
#include "server/state.h"

namespace server {

inline constexpr std::string_view kDiscoveryServiceType = "_brisquell._tcp";
inline constexpr std::string_view kDiscoveryServiceDomain = "local";

struct DiscoveryServiceDescription {
  std::string instance_name;  // the computer's name
  std::string host_name;      // "brisquell-{first 8 of the desktop id}.local"
  std::uint16_t port = 4177;  // P
  // In this order: id, version ("3"), tls (P+3, "4180"), fp (64 hex digits or empty).
  std::vector<std::pair<std::string, std::string>> txt;
  // Interfaces to announce on, best first; empty: every interface the daemon announces on.
  std::vector<std::string> interfaces;
  // IPv4 addresses published for host_name, each with its interface.
  std::vector<std::pair<std::string, std::string>> addresses;
};

// "brisquell-" and the first 8 characters of the desktop id, in the "local" domain.
std::string discovery_host_name(std::string_view desktop_id);

// The interfaces to announce on: the names of all endpoints that are not virtual, in order
// (a name may repeat); the first endpoint's alone when every one is virtual; none (no limit)
// without endpoints.
std::vector<std::string> advertised_interfaces(const std::vector<ConnectionEndpoint>& endpoints);

// The whole announcement from its parts; the port is the run's P, the "tls" key its P+3.
DiscoveryServiceDescription discovery_service_description(std::string_view desktop_id, std::string_view instance_name,
                                                          std::string_view fingerprint,
                                                          const std::vector<ConnectionEndpoint>& endpoints,
                                                          const PortPlan& ports);

// A registered announcement. Dropping it disconnects from the daemon, which withdraws the
// service.
class DiscoveryAdvertisement {
 public:
  struct Impl;
  explicit DiscoveryAdvertisement(std::unique_ptr<Impl> impl);
  DiscoveryAdvertisement(DiscoveryAdvertisement&&) noexcept;
  DiscoveryAdvertisement& operator=(DiscoveryAdvertisement&&) noexcept;
  ~DiscoveryAdvertisement();

  const DiscoveryServiceDescription& description() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the Avahi daemon and registers this desktop: instance name `server::hostname`,
// host name from `server::desktop_id`, port P, TXT id/version/tls/fp with the fingerprint
// of the bundle's transport identity, on the interfaces of the connection endpoints. Blocking
// (a few calls to the daemon). None when a step fails, after one line on stderr:
// "[brisquell] nearby discovery unavailable: {}" (no daemon), "[brisquell] nearby service
// configuration failed: {}" or "[brisquell] nearby service registration failed: {}"; on success
// "[brisquell] advertised nearby desktop as {name}". The start-up calls it only on the
// default port and when not bound to a loopback address, and keeps the handle while serving.
std::optional<DiscoveryAdvertisement> advertise_discovery_service(const CompanionState& state, const PortPlan& ports);

}  // namespace server
