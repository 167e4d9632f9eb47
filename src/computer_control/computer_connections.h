// Live links with other computers, as the server sees them: a cheap-to-copy handle
// (shared_ptr) over outgoing sessions, inbound peers, relay routes, the layout and remote
// control. CompanionState holds it in a slot filled once by PairingAdmin::attach_computer_control.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/broadcast.h"
#include "support/result.h"

namespace server {
struct CompanionState;
}

namespace computer_control {

// Defined by this module with the layout records: a computer's desktop geometry and the
// arrangement of linked computers.
struct DisplayTopology;
struct ComputerLayout;
struct LinkedComputer;

// A request to bring this computer's own pointer home: without an id from wherever it is; with
// one only when it is on that computer and that computer is no longer connected.
struct FallbackRequest {
  std::optional<std::string> computer_id;
  bool operator==(const FallbackRequest&) const = default;
};
using FallbackChannel = support::Broadcast<FallbackRequest>;
inline constexpr std::size_t kFallbackCapacity = 16;

// How input from linked computers reaches this Mac. An input source is the text under which
// input is applied, held and released: "remote:<id>" or an inbound computer's device token.
struct InputServices {
  // Applies one input message ("computer.key", ...) under the source; the error is why not.
  std::function<support::Status(const nlohmann::json& message, std::string_view source)> receive_input;
  // Lifts every key and button the source still holds and ends its forwarded gesture.
  std::function<void(std::string_view source)> release_input;
  // Whether this Mac may post keyboard and pointer events.
  std::function<bool()> computer_input_ready;
};

// Services of a Mac without input access: nothing is ever applied or held.
InputServices no_input_services();

// The input source of input relayed from, or sent over an outgoing session by, `computer_id`.
std::string remote_source(std::string_view computer_id);

class ComputerConnections {
 public:
  virtual ~ComputerConnections() = default;

  // A held guard of the computer update lock: while it is held no reset of the computer links
  // and no other session change runs. The outermost lock: never taken under a table lock.
  virtual std::unique_lock<std::mutex> reset_guard() = 0;

  // ---- Inbound computers (their sessions on this computer's TLS listener) ----

  // Records an inbound peer of one connection. Refusals such as "Invalid linked computer
  // identity or displays" or "Too many linked computers". Takes neither the state lock nor the
  // computer control lock. `layout` may be null. Called under reset_guard.
  virtual support::Status register_inbound(std::string_view computer_id, std::string_view computer_name,
                                           std::string_view token, std::uint64_t connection_id,
                                           const DisplayTopology& topology, const ComputerLayout* layout) = 0;
  // The same from a hello's JSON members: nullopt when the topology does not read (nothing is
  // registered); a layout that does not read counts as absent.
  virtual std::optional<support::Status> register_hello(std::string_view computer_id, std::string_view computer_name,
                                                        std::string_view token, std::uint64_t connection_id,
                                                        const nlohmann::json& topology,
                                                        const nlohmann::json* layout) = 0;
  virtual void unregister_inbound(std::string_view token, std::uint64_t connection_id) = 0;
  virtual std::optional<std::string> inbound_id_for_token(std::string_view token) const = 0;
  virtual void update_inbound_topology(std::string_view token, const DisplayTopology& topology) = 0;

  // ---- Outgoing sessions ----

  virtual void start_all() = 0;
  virtual void connect(std::string_view computer_id) = 0;
  // Ends the id's session and releases what it held (its input, ownership, relay routes).
  virtual void disconnect(std::string_view computer_id) = 0;
  // Drops every session, inbound computer and relay route; the caller holds reset_guard.
  virtual void disconnect_all() = 0;
  // Aborts every session task for good (the end of the program); connect does nothing after.
  virtual void stop() = 0;
  virtual void set_broadcaster(std::optional<support::Broadcast<std::string>::Sender> sender) = 0;

  // ---- Reachability and routing ----

  // Computer id -> connected, for the status command and the capture.
  virtual std::map<std::string, bool> status() const = 0;
  virtual bool is_connected(std::string_view computer_id) const = 0;
  virtual bool source_is_vouched_by(std::string_view claimed_source_id, std::string_view neighbour_id) const = 0;
  virtual bool layout_has_enabled_peer(std::string_view computer_id) const = 0;
  // Delivers a message to an inbound peer (text broadcast with "targetToken"), an outgoing
  // session's queue, or wrapped in "computer.route" toward the next relay. Never waits; false
  // when it was not handed on.
  virtual bool send(std::string_view computer_id, const nlohmann::json& message) = 0;
  // Forwards the event of a "computer.route" that `sender` sent toward its target, when the
  // relaying rules allow it; `strict_control` (the server side) also wants a relayed control
  // message to name its source.
  virtual void relay_route(std::string_view sender, const nlohmann::json& message, bool strict_control) = 0;

  // ---- Roster and arrangement ----

  virtual void sync_roster() = 0;
  virtual void accept_roster(std::string_view neighbour_id, const nlohmann::json& peers_message) = 0;
  virtual void sync_layout() = 0;
  virtual support::Status accept_layout(std::string_view source_id, std::string_view source_name,
                                        const ComputerLayout& layout) = 0;
  virtual bool authorized_for_layout(const ComputerLayout& layout) const = 0;
  virtual std::vector<LinkedComputer> visible_links() const = 0;
  virtual std::optional<DisplayTopology> display_topology(std::string_view computer_id) const = 0;
  virtual std::map<std::string, DisplayTopology> display_topologies() const = 0;
  virtual bool supports_macos_gestures(std::string_view computer_id) const = 0;

  // ---- Control of this computer's input ----

  virtual support::Status receive_remote_input(std::string_view source_id, std::string_view owner_key,
                                               const nlohmann::json& input) = 0;
  virtual void release_remote_owner(std::string_view computer_id) = 0;
  // Local input happened: true when a linked computer owned this computer's input.
  virtual bool announce_local_activity() = 0;
  virtual void request_fallback() = 0;
  virtual void request_fallback_for_disconnected(std::string_view computer_id) = 0;
  virtual FallbackChannel::Receiver subscribe_fallback() = 0;
  // Releases what an input source holds (a session of an inbound computer ended).
  virtual void release_input(std::string_view source) = 0;

  // ---- The server's session writer ----

  // Folds the pointer pushes already waiting for one device: the text to send and possibly one
  // more. `deliverable` is the device's delivery filter.
  virtual std::pair<std::string, std::optional<std::string>> fold_broadcast_pointer(
      std::string text, support::Broadcast<std::string>::Receiver& receiver,
      const std::function<bool(const support::Broadcast<std::string>::Item&)>& deliverable) = 0;
};

using ComputerConnectionsHandle = std::shared_ptr<ComputerConnections>;

// True when the text is a "computer.pointer" message, or a "computer.route" whose event is one.
// Refuses texts that cannot be one without parsing them.
bool is_pointer_message(std::string_view text);
// True when both texts are pointer messages with the same route key.
bool same_pointer_route(std::string_view a, std::string_view b);

// This Mac's desktop geometry, read from the active displays.
DisplayTopology local_display_topology();

}  // namespace computer_control
