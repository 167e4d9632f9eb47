// Pairing a device: the pairing window the desktop opens, the public description of it a
// device reads (GET /pair), and the PIN confirmation that issues a device token
// (POST /pair/confirm) with its per-address lockout, its replay cache for retried requests and
// its limit on paired computers.
//
// The window and its bookkeeping live in the Model behind the state lock. The Model operations
// here expect the caller to hold that lock; the PairingAdmin operations and the confirmation
// take it themselves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/model.h"
#include "server_net/http_message.h"
#include "server/records.h"
#include "server/ports.h"
#include "server/state.h"
#include "support/json.h"
#include "support/result.h"

namespace support {
class BlockingPool;  // support/blocking_pool.h
}

namespace server {

class Router;
class Feature;
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

// ---- Timing and limits ----------------------------------------------------------------------

inline constexpr std::uint64_t kPairingWindowSeconds = 300;
inline constexpr auto kFailureWindow = std::chrono::seconds(300);
inline constexpr auto kLockoutDuration = std::chrono::seconds(300);
inline constexpr std::uint8_t kFailuresBeforeLockout = 5;
inline constexpr auto kCompletedPairingLifetime = std::chrono::seconds(600);
inline constexpr std::size_t kComputerLimit = 5;
inline constexpr std::uint16_t kDefaultCompanionPort = 4177;

// ---- What the pairing routes need to know about this machine's network ----------------------

// One IPv4 address of this desktop with the interface that carries it.
struct InterfaceAddress {
  std::string interface_name;
  std::string address;
};

// How the pairing code learns this desktop's addresses. Each member may be empty: a missing
// `lan_ip` counts as "127.0.0.1", a missing `endpoints` as no address.
struct PairingNetwork {
  // The desktop's LAN address (first connection endpoint, or the system's default address).
  std::function<std::string()> lan_ip;
  // Reachable IPv4 addresses of this desktop, best first.
  std::function<std::vector<InterfaceAddress>()> endpoints;

  std::string lan_address() const;
  std::vector<InterfaceAddress> addresses() const;

  // The interfaces of this machine as the connection-endpoint code lists them.
  static PairingNetwork system();
};

// ---- Model operations (the caller holds the state lock) -------------------------------------

// What a pairing window shows of this desktop: its id and name. Both come from files (the
// desktop-id store, the machine's name), so they are read before the state lock is taken.
struct DesktopFacts {
  std::string id;
  std::string name;
  static DesktopFacts read();  // desktop_id() and hostname()
};

// Opens a new pairing window, replacing any open one: a six-digit PIN drawn uniformly from
// 100000..999999 by the CSPRNG, a fresh id, this desktop's id and name, the pairing URL
// "http://{lan_address}:{http_port}/pair" and an expiry 300 seconds from now. Returns a copy.
PairingSession start_session(Model& model, const DesktopFacts& desktop, std::string_view lan_address,
                             std::uint16_t http_port);

// True when `token` belongs to a paired device (the desktop's own entry included); that
// device's lastSeenAt then becomes now. Nothing is written or broadcast.
bool authenticate(Model& model, std::string_view token);

// Counts one wrong PIN from `client_ip`: the count restarts when more than 300 s have passed
// since its window began, and the fifth failure in a window locks the address for 300 s.
void record_pairing_failure(Model& model, const std::string& client_ip);

// Drops wrong-PIN records that can no longer affect a request: locks that have run out, and
// unlocked records whose 300-second counting window has passed. Keeps the bookkeeping bounded
// by the addresses seen in the last few minutes.
void purge_pairing_failures(Model& model, std::chrono::steady_clock::time_point now);

// ---- PairingAdmin operations (take the state lock) ------------------------------------------

// `http_port` is the port P the server listens on (the desktop mode's is 4177).
PairingSession start_pairing(const PairingAdmin& admin, const PairingNetwork& network = PairingNetwork::system(),
                             std::uint16_t http_port = kDefaultCompanionPort);
void cancel_pairing(const PairingAdmin& admin);
// The open window; an expired one is closed on the way and none is returned.
std::optional<PairingSession> pairing_status(const PairingAdmin& admin);

// The same on a bare state bundle (the admin is the bundle plus the desktop token).
PairingSession start_pairing(const CompanionState& state, const PairingNetwork& network = PairingNetwork::system(),
                             std::uint16_t http_port = kDefaultCompanionPort);
void cancel_pairing(const CompanionState& state);
std::optional<PairingSession> pairing_status(const CompanionState& state);

// ---- JSON forms -----------------------------------------------------------------------------

// The reply of GET /pair: the window without its PIN, plus how to reach this desktop.
struct PublicPairingSession {
  std::string id;
  std::string desktop_id;
  std::string desktop_name;
  std::string pair_url;
  std::string expires_at;
  std::string secure_url;
  std::string secure_ws_url;
  std::string certificate_sha256;
  std::uint8_t transport_protocol_version = 3;
  std::uint8_t computer_control_version = 1;
  std::vector<std::string> connection_addresses;
};

// Keys in declared order.
support::ordered_json to_ordered_json(const PublicPairingSession& s);

// ---- GET /pair ------------------------------------------------------------------------------

struct PairReply {
  int status = 200;
  support::ordered_json body;  // PublicPairingSession, or {"error":"pairing_closed"}
};

// GET /pair: 200 with the public description of the open window, or 423 "pairing_closed". A
// request without a usable Host header is described with the LAN address and the run's ports.
PairReply pair(const CompanionState& state, const HttpHeaders& headers, const PairingNetwork& network,
               const PortPlan& ports);

// ---- POST /pair/confirm ---------------------------------------------------------------------

struct ConfirmPairingRequest {
  std::string pin{};
  std::optional<std::string> session_id{};
  std::optional<std::string> request_id{};
  std::optional<std::string> name{};
  std::optional<std::string> platform{};
};

// Reads the body: an object with a string `pin` and optional strings `sessionId`,
// `requestId`, `name`, `platform` (null counts as absent); other keys are ignored. The error
// says what does not fit.
support::Result<ConfirmPairingRequest> read_confirm_request(const support::json& body);

// 16 to 64 bytes, each an ASCII letter, a digit or "-".
bool valid_request_id(std::string_view id);

struct ConfirmReply {
  int status = 200;
  support::json body;  // {"device":…,"token":…} or {"error":…} (keys ascending)
};

// The PIN confirmation of a peer at `client_ip` (an IP address without port). Holds the state
// lock from the purge to the end of the bookkeeping. A new pairing's registry copy is written
// after the lock is released, on the calling thread (a failed write is logged as "[brisquell]
// unable to persist paired devices: {}" and does not undo the pairing); then the "state.patch"
// with the devices and the desktop-only "pairing.success" are broadcast, and the answer is
// returned.
ConfirmReply confirm_pairing(const CompanionState& state, const std::string& client_ip,
                             const ConfirmPairingRequest& request);
// The same, writing the registry copy on `blocking` (on the calling thread when null).
boost::asio::awaitable<ConfirmReply> confirm_pairing(const CompanionState& state,
                                                     std::shared_ptr<support::BlockingPool> blocking,
                                                     const std::string& client_ip,
                                                     const ConfirmPairingRequest& request);

// ---- Routes ---------------------------------------------------------------------------------

// The two handlers, bound to a copy of `state`. The confirmation handler expects the router to
// have parsed a JSON body (Route::json_body) and answers 422 for a body that does not fit.
HttpHandler pair_handler(const CompanionState& state, const PortPlan& ports,
                         PairingNetwork network = PairingNetwork::system());
HttpHandler confirm_pairing_handler(const CompanionState& state,
                                    std::shared_ptr<support::BlockingPool> blocking = nullptr);

// Adds GET "/pair" and POST "/pair/confirm" (JSON body, general body limit) bound to a copy of
// `state`. Call before Router::restrict_browser_access so the policy covers them.
void add_pairing_routes(Router& router, const CompanionState& state, const PortPlan& ports,
                        PairingNetwork network = PairingNetwork::system(),
                        std::shared_ptr<support::BlockingPool> blocking = nullptr);

// The pairing routes as a feature of the companion.
std::shared_ptr<Feature> pairing_feature(PairingNetwork network = PairingNetwork::system());

}  // namespace server
