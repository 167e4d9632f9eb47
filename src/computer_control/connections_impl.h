// The one implementation of ComputerConnections: its tables, each behind its own mutex, the
// update guard, the broadcaster slot and the remote control. Private to the module and its tests.
#pragma once

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer_control/computer_connections.h"
#include "computer_control/display_topology.h"
#include "computer_control/layout.h"
#include "computer_control/layout_store.h"
#include "computer_control/session_parts.h"
#include "computer_control/sessions.h"

namespace computer_control {

inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxNameBytes = 120;
inline constexpr std::size_t kRosterReadLimit = 5;
inline constexpr unsigned kMaxHops = 5;

// The peer's last valid topology as an outgoing session learnt it.
struct TopologyCell {
  std::mutex mutex;
  std::optional<DisplayTopology> topology;
};

struct ComputerSession {
  std::shared_ptr<TextQueue> queue;
  std::shared_ptr<SessionTask> task;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<TopologyCell> topology;
};

struct InboundComputer {
  std::string name;
  std::string token;
  std::uint64_t connection = 0;
  DisplayTopology topology;
};

struct RelayedComputer {
  std::string via;
  std::string name;
  DisplayTopology topology;
  std::uint8_t hops = 2;
  bool operator==(const RelayedComputer&) const = default;
};

// A sorted copy of an ordered value: messages go out with ascending keys.
nlohmann::json sorted_json(const nlohmann::ordered_json& value);

class Connections final : public ComputerConnections,
                          public SessionOwner,
                          public std::enable_shared_from_this<Connections> {
 public:
  Connections(ComputerLinkStore links, ComputerLayoutStore layout, boost::asio::any_io_executor executor,
              InputServices input, ConnectionsOptions options);
  ~Connections() override;

  // ComputerConnections
  std::unique_lock<std::mutex> reset_guard() override;
  support::Status register_inbound(std::string_view computer_id, std::string_view computer_name,
                                   std::string_view token, std::uint64_t connection_id, const DisplayTopology& topology,
                                   const ComputerLayout* layout) override;
  std::optional<support::Status> register_hello(std::string_view computer_id, std::string_view computer_name,
                                                std::string_view token, std::uint64_t connection_id,
                                                const nlohmann::json& topology, const nlohmann::json* layout) override;
  void unregister_inbound(std::string_view token, std::uint64_t connection_id) override;
  std::optional<std::string> inbound_id_for_token(std::string_view token) const override;
  void update_inbound_topology(std::string_view token, const DisplayTopology& topology) override;
  void start_all() override;
  void connect(std::string_view computer_id) override;
  void disconnect(std::string_view computer_id) override;
  void disconnect_all() override;
  void stop() override;
  void set_broadcaster(std::optional<support::Broadcast<std::string>::Sender> sender) override;
  std::map<std::string, bool> status() const override;
  bool is_connected(std::string_view computer_id) const override;
  bool source_is_vouched_by(std::string_view claimed_source_id, std::string_view neighbour_id) const override;
  bool layout_has_enabled_peer(std::string_view computer_id) const override;
  bool send(std::string_view computer_id, const nlohmann::json& message) override;
  void relay_route(std::string_view sender, const nlohmann::json& message, bool strict_control) override;
  void sync_roster() override;
  void accept_roster(std::string_view neighbour_id, const nlohmann::json& peers_message) override;
  void sync_layout() override { sync_layout_except(std::nullopt); }
  support::Status accept_layout(std::string_view source_id, std::string_view source_name,
                                const ComputerLayout& layout) override;
  bool authorized_for_layout(const ComputerLayout& layout) const override;
  std::vector<LinkedComputer> visible_links() const override;
  std::optional<DisplayTopology> display_topology(std::string_view computer_id) const override;
  std::map<std::string, DisplayTopology> display_topologies() const override;
  bool supports_macos_gestures(std::string_view computer_id) const override;
  support::Status receive_remote_input(std::string_view source_id, std::string_view owner_key,
                                       const nlohmann::json& input) override;
  void release_remote_owner(std::string_view computer_id) override;
  bool announce_local_activity() override;
  void request_fallback() override { control_.request_fallback(); }
  void request_fallback_for_disconnected(std::string_view computer_id) override {
    control_.request_fallback_for_disconnected(computer_id);
  }
  FallbackChannel::Receiver subscribe_fallback() override { return control_.subscribe_fallback(); }
  void release_input(std::string_view source) override { control_.release_input(source); }
  std::pair<std::string, std::optional<std::string>> fold_broadcast_pointer(
      std::string text, support::Broadcast<std::string>::Receiver& receiver,
      const std::function<bool(const support::Broadcast<std::string>::Item&)>& deliverable) override;

  // SessionOwner
  std::vector<std::string> opening_texts() override;
  std::string displays_request_text() override;
  bool handle_peer_text(const StoredComputerLink& link, std::string_view text) override;
  void handle_session_end(const StoredComputerLink& link, std::atomic<bool>& connected) override;

  // The rest of the operations the sessions and rows use.
  void handle_outgoing_disconnect(std::string_view computer_id, std::atomic<bool>& connected);
  void update_outgoing_topology(std::string_view computer_id, const DisplayTopology& topology);
  std::vector<std::string> clear_roster(std::string_view neighbour_id);
  void sync_layout_except(std::optional<std::string_view> except);
  bool broadcast_to(std::string_view token, const nlohmann::json& message) const;
  const std::string& own_id() const { return own_id_; }
  DisplayTopology local_topology() const { return options_.local_topology(); }
  std::map<std::string, RelayedComputer> relay_table() const;
  std::optional<std::pair<std::string, std::string>> owner() const { return control_.owner(); }
  // Puts a session in the table whose traffic another part runs (no task of its own: the
  // tests read and feed its queue themselves).
  void adopt_session(std::string computer_id, ComputerSession session);

 private:
  ControlHooks hooks();
  // Delivery by the inbound table or a connected session only (a relay's next hop).
  bool send_direct(std::string_view computer_id, const nlohmann::json& message);
  std::vector<std::string> direct_ids() const;
  void release_lost(std::string_view computer_id);
  nlohmann::json layout_message() const;

  ComputerLinkStore links_;
  ComputerLayoutStore layout_;
  boost::asio::any_io_executor executor_;
  ConnectionsOptions options_;
  std::string own_id_;

  std::mutex update_mutex_;
  mutable std::mutex sessions_mutex_;
  std::map<std::string, ComputerSession, std::less<>> sessions_;
  mutable std::mutex inbound_mutex_;
  std::map<std::string, InboundComputer, std::less<>> inbound_;
  mutable std::mutex relay_mutex_;
  std::map<std::string, RelayedComputer, std::less<>> relay_;
  mutable std::mutex broadcaster_mutex_;
  std::optional<support::Broadcast<std::string>::Sender> broadcaster_;
  RemoteControl control_;
  std::atomic<bool> stopped_{false};
};

}  // namespace computer_control
