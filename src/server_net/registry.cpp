#include "server_net/registry.h"

#include <limits>

#include "server_dispatch/input_session.h"
#include "support/json.h"

namespace server {
namespace {

void saturating_increment(std::uint64_t& n) {
  if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}
void saturating_decrement(std::uint64_t& n) {
  if (n != 0) --n;
}

std::uint64_t& counter(ConnectionCounts& c, ConnectionKind kind) {
  return kind == ConnectionKind::network ? c.network : c.cable;
}

}  // namespace

void broadcast_devices_patch(const CompanionState& state) {
  std::vector<Device> devices;
  {
    auto model = state.lock_model();
    devices = model->app_state.devices;
  }
  support::json parts = support::json::object();
  parts["devices"] = devices;
  broadcast(state, state_patch_message(std::move(parts)));
}

ConnectionGuard register_connection(const CompanionState& state, std::string_view token, ConnectionKind kind) {
  bool changed;
  {
    auto model = state.lock_model();
    auto& counts = model->connection_counts[std::string(token)];
    saturating_increment(counter(counts, kind));
    changed = model->update_device_connection_status(token);
  }
  if (changed) broadcast_devices_patch(state);
  return ConnectionGuard(state, std::string(token), kind);
}

ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : state_(std::move(other.state_)), token_(std::move(other.token_)), kind_(other.kind_), active_(other.active_) {
  other.active_ = false;
}

ConnectionGuard::~ConnectionGuard() {
  if (!active_ || !state_.model) return;
  bool last_cable = false;
  bool changed = false;
  {
    auto model = state_.lock_model();
    auto& counts = model->connection_counts;
    if (counts.empty()) return;
    auto it = counts.find(token_);
    const bool held_cable = kind_ == ConnectionKind::cable && it != counts.end() && it->second.cable != 0;
    if (it != counts.end()) {
      saturating_decrement(counter(it->second, kind_));
      if (it->second.network == 0 && it->second.cable == 0) counts.erase(it);
      changed = model->update_device_connection_status(token_);
    }
    auto after = counts.find(token_);
    const bool no_cable_left = counts.empty() || after == counts.end() || after->second.cable == 0;
    last_cable = held_cable && no_cable_left;
  }
  if (last_cable) end_input_session(state_, token_);
  if (changed) broadcast_devices_patch(state_);
}

bool should_send_to_token(const CompanionState& state, std::string_view token, std::string_view text) {
  // 1. Parse once; a text that is not JSON has no fields.
  support::json message;
  bool is_json = false;
  if (auto parsed = support::parse_json(text)) {
    message = std::move(*parsed);
    is_json = true;
  }
  const bool has_fields = is_json && message.is_object();
  auto string_field = [&](const char* key) -> const std::string* {
    if (!has_fields) return nullptr;
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };

  if (has_fields) {
    // 2. Clipboard consent.
    if (auto* type = string_field("type"); type && *type == "clipboard.update") {
      if (!state.clipboard_bridge || !state.clipboard_bridge->enabled()) return false;
    }
    // 3. Desktop only: final.
    if (auto it = message.find("desktopOnly"); it != message.end() && it->is_boolean() && it->get<bool>()) {
      auto model = state.lock_model();
      auto dev = model->devices_by_token.find(std::string(token));
      return dev != model->devices_by_token.end() && dev->second.platform == kDesktopPlatform;
    }
    // 4. Addressed to another device.
    if (auto* target = string_field("targetToken"); target && *target != token) return false;
  }

  // 5. Paired tokens only.
  {
    auto model = state.lock_model();
    if (!model->devices_by_token.contains(std::string(token))) return false;
  }

  // 6. Tokens outside trackpad mode, and texts that are not JSON, go out.
  bool trackpad_client = false;
  if (state.trackpad_clients) {
    auto clients = state.trackpad_clients->lock();
    trackpad_client = clients->contains(token);
  }
  if (!trackpad_client || !is_json) return true;

  // 7. Trackpad clients: media and system patches are held back.
  auto* type = string_field("type");
  if (!type || *type != "state.patch") return true;
  auto st = message.find("state");
  if (st == message.end() || !st->is_object() || st->empty()) return false;
  if (st->size() == 1 && st->contains("system")) return false;
  bool only_media_or_system = true;
  for (const auto& [key, value] : st->items()) {
    if (key != "music" && key != "lyrics" && key != "system") {
      only_media_or_system = false;
      break;
    }
  }
  if (!only_media_or_system) return true;
  return !is_trackpad_input_hot(state);
}

}  // namespace server
