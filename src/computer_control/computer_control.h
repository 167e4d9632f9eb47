// Links with other computers that run the desktop application: the stored links
// (computer-links.json), the TLS client that pins a linked computer's certificate, the short
// security code two users compare, pairing with another computer, unlinking on its side, and
// finding the computers nearby.
#pragma once

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace support {
class BlockingPool;
}

namespace computer_control {

// The other computer's plain HTTP port and TLS port, whatever port this computer listens on.
inline constexpr std::uint16_t kPeerHttpPort = 4177;
inline constexpr std::uint16_t kPeerTlsPort = 4180;
inline constexpr std::size_t kMaxLinks = 5;
inline constexpr const char* kLinksFile = "computer-links.json";

// ---- Records ------------------------------------------------------------------------------

// What a link shows: the other computer's desktop id, name, address and certificate
// fingerprint. Also the form of a computer found nearby.
struct LinkedComputer {
  std::string id;
  std::string name;
  std::string address;
  std::string fingerprint;
  bool operator==(const LinkedComputer&) const = default;
};
using NearbyComputer = LinkedComputer;

// {"id","name","address","fingerprint"} in this order.
nlohmann::ordered_json to_json(const LinkedComputer& computer);

// One stored link. The token is the other computer's credential for this one: it leaves the
// process only in computer-links.json and as the bearer of requests to that computer.
struct StoredComputerLink {
  std::string id;
  std::string name;
  std::string address;
  std::string fingerprint;
  std::string token;

  LinkedComputer public_view() const { return {id, name, address, fingerprint}; }
  bool operator==(const StoredComputerLink&) const = default;
};

// The links file's text: a pretty-printed array (two-space indent) of objects with the keys
// id, name, address, fingerprint, token in this order.
std::string links_file_text(std::span<const StoredComputerLink> links);

// Reads the links file's bytes: a JSON array of link objects, every key present and a string
// (keys given twice are refused). The error is the reader's description.
support::Result<std::vector<StoredComputerLink>> parse_links_file(std::string_view bytes);

// "Saved computer links contain invalid records" unless: at most five records, each with a
// non-empty id not used by an earlier one, a token of at least 32 bytes, a 64-byte fingerprint
// and an address that parse_ip_address accepts.
support::Status validate_links(std::span<const StoredComputerLink> links);

// An IPv4 or IPv6 address as inet_pton reads it: no white space, no leading zeros in IPv4
// parts, no IPv6 scope id.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

// The address as a URL host: IPv6 in square brackets, IPv4 dotted.
std::string host_text(const boost::asio::ip::address& address);

// Writes the links to `path` (owner-only, atomically), creating its folder. Errors:
// "configuration directory unavailable" without a path, "invalid computer links path" when it
// has no parent folder, or the system's text.
support::Status persist_links(const std::optional<std::filesystem::path>& path,
                              std::span<const StoredComputerLink> links);

// ---- Security codes ---------------------------------------------------------------------------

// The code as typed (either case, spaces and hyphens anywhere, white space around) as its 12
// lower-case hexadecimal digits, or "Enter the 12-character security code shown on the other
// computer".
support::Result<std::string> normalize_security_code(std::string_view typed);
// Whether the lower-cased fingerprint begins with the normalised code.
bool security_code_matches(std::string_view fingerprint, std::string_view code);

// ---- Address choice -------------------------------------------------------------------------

// One TCP connection attempt: the time until the connection stood (it is closed at once), or
// none when it failed or took longer than `limit`.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::optional<std::chrono::nanoseconds> attempt(const boost::asio::ip::address_v4& address,
                                                          std::uint16_t port,
                                                          std::chrono::milliseconds limit) const = 0;
};

// Real connects of the system's TCP stack.
std::shared_ptr<const Connector> system_connector();

inline constexpr std::chrono::milliseconds kProbeLimit{120};

// The slowest of three attempts, a failed one counting as 120 ms; none when all three failed.
// Blocking.
std::optional<std::chrono::nanoseconds> connection_latency(const Connector& connector,
                                                           const boost::asio::ip::address_v4& address,
                                                           std::uint16_t port);

using MeasuredAddress = std::pair<boost::asio::ip::address_v4, std::optional<std::chrono::nanoseconds>>;
// Reachable first, the shorter time first; equal times and unreachable ones by the address as
// a 32-bit number. Stable.
void order_candidates(std::vector<MeasuredAddress>& candidates);

// The best reachable address of `addresses` on the TLS port, or none. Blocking.
std::optional<boost::asio::ip::address_v4> choose_address(const Connector& connector,
                                                          std::span<const boost::asio::ip::address_v4> addresses);

// ---- Pinned TLS client --------------------------------------------------------------------------

// An HTTP answer as the client read it; redirects are never followed.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

struct HttpCall {
  std::string method = "GET";
  std::string host;  // the address as host text
  std::uint16_t port = 0;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> json_body;  // sent as application/json
};

// The certificate check of the TLS client: the whole trust decision is that the SHA-256 of
// the end-entity certificate's DER bytes equals `expected`; chain, name and dates are not
// looked at, while the handshake signatures are still verified by the TLS library.
struct FingerprintVerifier {
  std::string expected;  // lower case
  std::string describe() const;
};

// A TLS client configuration that pins one certificate (TLS 1.2 and 1.3, no client
// certificate). The handshake with any other certificate fails with "Orbalune certificate
// fingerprint changed" in the error.
class PinnedTlsConfig {
 public:
  struct Impl;
  explicit PinnedTlsConfig(std::shared_ptr<Impl> impl);
  const FingerprintVerifier& verifier() const;
  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

support::Result<PinnedTlsConfig> pinned_tls_config(std::string_view fingerprint);

// An HTTP client: plain, or over TLS with a pinned certificate. Every call has a total time
// limit (connection, handshake, request and answer together); redirects reach the caller.
class HttpClient {
 public:
  HttpClient(std::optional<PinnedTlsConfig> tls, std::chrono::milliseconds limit);
  boost::asio::awaitable<support::Result<HttpAnswer>> send(HttpCall call) const;
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::optional<PinnedTlsConfig> tls_;
  std::chrono::milliseconds limit_;
};

inline constexpr std::chrono::milliseconds kPinnedLimit{6000};
inline constexpr std::chrono::milliseconds kPlainLimit{5000};

// The pinned HTTPS client with a total time limit of 6 seconds.
support::Result<HttpClient> pinned_client(std::string_view fingerprint);

// ---- Pairing ----------------------------------------------------------------------------------

// What GET /pair of the other computer says about it.
struct PairingMetadata {
  std::string id;
  std::string desktop_id;
  std::string desktop_name;
  std::string certificate_sha256;
  std::uint8_t transport_protocol_version = 0;
  std::uint8_t computer_control_version = 0;
  std::vector<std::string> connection_addresses;
};
support::Result<PairingMetadata> read_pairing_metadata(std::string_view body);
// Every rule besides the desktop id being this computer's own.
bool metadata_usable(const PairingMetadata& metadata);

struct PairingConfirmation {
  std::string token;
  std::string platform;
};
support::Result<PairingConfirmation> read_pairing_confirmation(std::string_view body);

// {"name","pin","platform":"computer","requestId","sessionId"} in this order.
std::string confirmation_body(std::string_view name, std::string_view pin, std::string_view request_id,
                              std::string_view session_id);

// What pairing needs beside the store: the blocking pool for the address choice and the
// connector it measures with.
struct PairingTools {
  std::shared_ptr<support::BlockingPool> blocking;
  std::shared_ptr<const Connector> connector;
};

// ---- The link store --------------------------------------------------------------------------

// The links with other computers (at most five) and their file. Cheap to copy; copies share
// the list and the kept load error. While a load error is kept, the operations that would
// write the file refuse with it until reset succeeds.
class ComputerLinkStore {
 public:
  // From computer-links.json in the configuration directory. Never fails: a missing folder,
  // an unreadable or invalid file becomes the kept load error.
  static ComputerLinkStore load();
  // A store over `path` as load would make it from that file.
  static ComputerLinkStore load_from(std::optional<std::filesystem::path> path);

  // The links, or the kept load error.
  support::Result<std::vector<LinkedComputer>> read() const;
  std::vector<LinkedComputer> list() const;
  std::optional<StoredComputerLink> get(std::string_view id) const;
  // True when every id is that of a stored link (true for none).
  bool contains_all(std::span<const std::string> ids) const;
  std::optional<std::string> load_error() const;
  const std::optional<std::filesystem::path>& path() const;

  // Removes the link; "Linked computer not found" when there is none.
  support::Status unlink(std::string_view id) const;
  // Writes an empty file and clears the kept error; also while an error is kept.
  support::Status reset() const;

  // Pairs with the computer at `address` (GET /pair on 4177, POST /pair/confirm on 4180
  // pinned) and stores the link.
  boost::asio::awaitable<support::Result<LinkedComputer>> pair(PairingTools tools, std::string address,
                                                              std::string pin, std::string security_code) const;
  // Asks the linked computer to forget this one (POST /computer/revoke-self, pinned).
  boost::asio::awaitable<support::Status> revoke_remote(std::string id) const;

 private:
  struct Shared;
  explicit ComputerLinkStore(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// ---- Nearby computers ----------------------------------------------------------------------

inline constexpr std::string_view kServiceType = "_brisquell._tcp";
inline constexpr std::chrono::seconds kBrowseTime{3};

// A service the browser resolved.
struct ResolvedService {
  std::string full_name;  // "<instance>._brisquell._tcp.local"
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;  // key, value (none: no "=")
  std::vector<boost::asio::ip::address_v4> ipv4;
};

// A DNS service discovery browser: its events come from its own worker.
class ServiceBrowser {
 public:
  virtual ~ServiceBrowser() = default;
  virtual support::Status browse(std::string_view type) = 0;
  // The next resolved service; none when `deadline` passed or the browser has no more events
  // (`closed` is set then).
  virtual std::optional<ResolvedService> next(std::chrono::steady_clock::time_point deadline, bool& closed) = 0;
  // Stops browsing and shuts the browser down; failures are not reported.
  virtual void stop() = 0;
};

// The Avahi daemon's browser (avahi-client); the error is why it could not start.
support::Result<std::unique_ptr<ServiceBrowser>> avahi_browser();

// The TXT and name rules of discovery: the entry to keep (address left empty), or none.
std::optional<NearbyComputer> nearby_entry(const ResolvedService& service, std::string_view own_id);

struct DiscoveryTools {
  std::function<support::Result<std::unique_ptr<ServiceBrowser>>()> browser;
  std::shared_ptr<const Connector> connector;
  std::chrono::milliseconds browse_time = kBrowseTime;
};

// Browses for 3 seconds and answers the computers with a reachable address on 4177, sorted by
// name. Blocking.
support::Result<std::vector<NearbyComputer>> discover_nearby_computers();
support::Result<std::vector<NearbyComputer>> discover_nearby_computers(const DiscoveryTools& tools);

}  // namespace computer_control
