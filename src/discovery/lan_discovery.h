// The LAN discovery responder (P+2): a device broadcasts the 20 bytes "ORBALUNE_DISCOVER_V1"
// and this desktop answers with four lines naming its desktop id, its computer name and its
// HTTP port; the same text is broadcast every 750 ms so a device that only listens finds it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace server {

inline constexpr std::string_view kLanDiscoveryRequest = "ORBALUNE_DISCOVER_V1";
inline constexpr std::string_view kLanDiscoveryReplyHeader = "ORBALUNE_HERE_V1";
inline constexpr std::chrono::milliseconds kLanDiscoveryInterval{750};
inline constexpr std::size_t kLanDiscoveryBufferSize = 128;
// Characters (Unicode scalar values) kept of the id and of the name.
inline constexpr std::size_t kLanDiscoveryFieldLimit = 80;

// True for exactly the 20 request bytes.
bool is_lan_discovery_request(std::span<const std::uint8_t> datagram);

// "ORBALUNE_HERE_V1\n{id}\n{name}\n{port}": id and name without control characters
// (U+0000..U+001F, U+007F..U+009F), each cut to its first 80 characters.
std::string lan_discovery_response(std::string_view desktop_id, std::string_view name, std::uint16_t port);

// The responder's port is P+2 of the run's server::PortPlan (server/ports.h).

// Set by the runtime for the ordinary start (nothing) and by tests.
struct LanDiscoveryOptions {
  // Told the bound port once the socket is bound (port 0 picks a free one).
  std::function<void(std::uint16_t port)> on_bound{};
  // Where the periodic announcement goes instead of 255.255.255.255 at the bound port (a
  // responder bound to a loopback address still announces nothing).
  std::optional<std::string> announce_to{};
};

// The responder task: binds `bind_address`, enables broadcast, builds the reply once (desktop
// id, computer name, the HTTP port that belongs to the address), then answers each request
// and, unless bound to a loopback address, broadcasts the reply at once and every 750 ms.
// Send errors are ignored. Ends only with the error that stopped it (bind, broadcast option,
// address or receive); the starter logs "[brisquell] LAN discovery listener failed: {};
// retrying in 1 second" and runs it again 1 s later.
boost::asio::awaitable<support::Status> run_lan_discovery(std::string bind_address, LanDiscoveryOptions options = {});

}  // namespace server
