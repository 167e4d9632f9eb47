// Live links with other computers, as the server sees them: a cheap-to-copy handle
// (shared_ptr) over outgoing sessions, inbound peers, relay routes, the layout and remote
// control. CompanionState holds it in a slot filled once by PairingAdmin::attach_computer_control.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

class ComputerConnections {
 public:
  virtual ~ComputerConnections() = default;

  // A held guard of the computer update lock: while it is held no reset of the computer links
  // and no other session change runs.
  virtual std::unique_lock<std::mutex> reset_guard() = 0;

  // Records an inbound peer of one connection. Refusals such as "Invalid linked computer
  // identity or displays" or "Too many linked computers". Takes neither the state lock nor the
  // computer control lock. `layout` may be null.
  virtual support::Status register_inbound(std::string_view computer_id, std::string_view computer_name,
                                           std::string_view token, std::uint64_t connection_id,
                                           const DisplayTopology& topology, const ComputerLayout* layout) = 0;
  virtual void unregister_inbound(std::string_view token, std::uint64_t connection_id) = 0;
  virtual std::optional<std::string> inbound_id_for_token(std::string_view token) const = 0;
  virtual bool source_is_vouched_by(std::string_view claimed_source_id, std::string_view inbound_id) const = 0;

  virtual support::Status receive_remote_input(std::string_view source_id, std::string_view owner_key,
                                               const nlohmann::json& input) = 0;
  virtual void release_remote_owner(std::string_view computer_id) = 0;
  virtual void request_fallback() = 0;
  virtual void update_inbound_topology(std::string_view token, const DisplayTopology& topology) = 0;
  virtual support::Status accept_layout(std::string_view source_id, std::string_view source_name,
                                        const ComputerLayout& layout) = 0;
  virtual void accept_roster(std::string_view inbound_id, const nlohmann::json& peers_message) = 0;
  virtual bool is_connected(std::string_view computer_id) const = 0;
  virtual bool layout_has_enabled_peer(std::string_view computer_id) const = 0;
  // Delivers a message to an inbound peer (text broadcast with "targetToken"), an outgoing
  // session's queue, or wrapped in "computer.route" toward the next relay.
  virtual support::Status send(std::string_view computer_id, const nlohmann::json& message) = 0;
};

using ComputerConnectionsHandle = std::shared_ptr<ComputerConnections>;

// True when the text is a "computer.pointer" message, or a "computer.route" whose event is one.
bool is_pointer_message(std::string_view text);
// True when both texts are pointer messages with the same route key.
bool same_pointer_route(std::string_view a, std::string_view b);

// Folds queued pointer messages of the same route: returns the text to send and, when the scan
// met another text, that text to send next.
std::pair<std::string, std::optional<std::string>> latest_broadcast_pointer_before_boundary(
    std::string text, support::Broadcast<std::string>::Receiver& receiver, const server::CompanionState& state,
    std::string_view token);

// This Mac's desktop geometry, read from the active displays.
DisplayTopology local_display_topology();

// Ends any forwarded gesture of `token` and lifts every key and button its input still holds.
void release_input(std::string_view token);

}  // namespace computer_control
