// Live client connections of each device token and the per-device delivery filter of the text
// broadcast. WebSocket and cable sessions register here and hold a ConnectionGuard while they
// run; their writers ask should_send_to_token about every text before they send it.
#pragma once

#include <string>
#include <string_view>

#include "server/state.h"

namespace server {

enum class ConnectionKind { network = 0, cable = 1 };

// The registration of one live connection; dropping it undoes the registration (counts,
// device status, devices patch, and for a token's last cable connection the end of its input
// session, server::end_input_session). Movable, not copyable.
class ConnectionGuard {
 public:
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ConnectionGuard(ConnectionGuard&& other) noexcept;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ~ConnectionGuard();

  const std::string& token() const { return token_; }
  ConnectionKind kind() const { return kind_; }

 private:
  friend ConnectionGuard register_connection(const CompanionState&, std::string_view, ConnectionKind);
  ConnectionGuard(CompanionState state, std::string token, ConnectionKind kind)
      : state_(std::move(state)), token_(std::move(token)), kind_(kind), active_(true) {}
  CompanionState state_;
  std::string token_;
  ConnectionKind kind_;
  bool active_ = false;
};

// Counts one live connection of `token` (the caller has checked that it is paired). When the
// device's isConnected or connectionType changes, the devices patch is broadcast. Never fails.
ConnectionGuard register_connection(const CompanionState& state, std::string_view token, ConnectionKind kind);

// The delivery filter: whether `text` (one message of the text broadcast channel) goes to a
// connection of `token`. What the features hold back (clipboard consent, the media and system
// patches of devices in trackpad mode, ...), desktop-only messages, addressed messages, paired
// tokens.
bool should_send_to_token(const CompanionState& state, std::string_view token, std::string_view text);
// The same for a message as the channel hands it out. The fields the filter reads are taken
// from the text once and shared by every connection that asks about the same message, so a
// push to many sessions is parsed once, not once per session.
bool should_send_to_token(const CompanionState& state, std::string_view token, const TextChannel::Item& message);

// {"type":"state.patch","state":{"devices":[...]}} with the current devices list.
void broadcast_devices_patch(const CompanionState& state);

}  // namespace server
