#include "server_net/registry.h"

#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "server_dispatch/input_session.h"
#include "support/json.h"
#include "clipboard/clipboard_bridge.h"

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

namespace {

// What the delivery filter reads of one pushed text.
struct PushEnvelope {
  bool json = false;                        // the text is JSON
  std::optional<std::string> type;          // "type" when it is a string
  bool desktop_only = false;                // "desktopOnly" is the literal true
  std::optional<std::string> target_token;  // "targetToken" when it is a string
  bool state_object = false;                // "state" is an object
  std::vector<std::string> state_keys;      // its keys
};

PushEnvelope read_envelope(std::string_view text) {
  PushEnvelope e;
  auto parsed = support::parse_json(text);
  if (!parsed) return e;
  e.json = true;
  if (!parsed->is_object()) return e;
  if (auto it = parsed->find("type"); it != parsed->end() && it->is_string()) e.type = it->get<std::string>();
  if (auto it = parsed->find("desktopOnly"); it != parsed->end() && it->is_boolean()) e.desktop_only = it->get<bool>();
  if (auto it = parsed->find("targetToken"); it != parsed->end() && it->is_string()) e.target_token = it->get<std::string>();
  if (auto it = parsed->find("state"); it != parsed->end() && it->is_object()) {
    e.state_object = true;
    for (const auto& [key, value] : it->items()) e.state_keys.push_back(key);
  }
  return e;
}

// Envelopes of the messages most recently asked about, by message. An entry keeps its message
// alive, so its address cannot be reused by another message while the entry exists.
class EnvelopeCache {
 public:
  // The first connection to ask reads the text while holding the cache, so the sessions that
  // wake for the same push wait for that one reading instead of each reading it again.
  std::shared_ptr<const PushEnvelope> get(const TextChannel::Item& message) {
    std::lock_guard l(mutex_);
    if (auto it = entries_.find(message.get()); it != entries_.end()) return it->second.second;
    auto envelope = std::make_shared<const PushEnvelope>(read_envelope(*message));
    entries_.try_emplace(message.get(), message, envelope);
    order_.push_back(message.get());
    while (order_.size() > kEntries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    return envelope;
  }

 private:
  // More than the text channel holds, so a message every session is still reading stays.
  static constexpr std::size_t kEntries = 2 * kTextChannelCapacity;
  std::mutex mutex_;
  std::unordered_map<const std::string*, std::pair<TextChannel::Item, std::shared_ptr<const PushEnvelope>>> entries_;
  std::deque<const std::string*> order_;
};

EnvelopeCache& envelope_cache() {
  static EnvelopeCache cache;
  return cache;
}

bool deliver(const CompanionState& state, std::string_view token, const PushEnvelope& e) {
  // A text that is not JSON (or no object) has no fields: the field rules below do not apply.
  // Clipboard consent.
  if (e.type && *e.type == "clipboard.update") {
    if (!state.clipboard_bridge || !state.clipboard_bridge->enabled()) return false;
  }
  // Desktop only: final.
  if (e.desktop_only) {
    auto model = state.lock_model();
    auto dev = model->devices_by_token.find(std::string(token));
    return dev != model->devices_by_token.end() && dev->second.platform == kDesktopPlatform;
  }
  // Addressed to another device.
  if (e.target_token && *e.target_token != token) return false;

  // Paired tokens only.
  {
    auto model = state.lock_model();
    if (!model->devices_by_token.contains(std::string(token))) return false;
  }

  // Tokens outside trackpad mode, and texts that are not JSON, go out.
  bool trackpad_client = false;
  if (state.trackpad_clients) {
    auto clients = state.trackpad_clients->lock();
    trackpad_client = clients->contains(token);
  }
  if (!trackpad_client || !e.json) return true;

  // Trackpad clients: media and system patches are held back.
  if (!e.type || *e.type != "state.patch") return true;
  if (!e.state_object || e.state_keys.empty()) return false;
  if (e.state_keys.size() == 1 && e.state_keys.front() == "system") return false;
  for (const auto& key : e.state_keys)
    if (key != "music" && key != "lyrics" && key != "system") return true;
  return !is_trackpad_input_hot(state);
}

}  // namespace

bool should_send_to_token(const CompanionState& state, std::string_view token, std::string_view text) {
  return deliver(state, token, read_envelope(text));
}

bool should_send_to_token(const CompanionState& state, std::string_view token, const TextChannel::Item& message) {
  if (!message) return false;
  return deliver(state, token, *envelope_cache().get(message));
}

}  // namespace server
