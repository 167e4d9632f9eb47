#include "server_net/registry.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "server/feature.h"
#include "server/push_envelopes.h"
#include "server_dispatch/input_session.h"
#include "support/json.h"

#include <nlohmann/json.hpp>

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

// Reads the envelope from the parser's events, building no value: the members of the
// top-level object that the filter reads (one given twice counts with its last value, as when
// the text is parsed into a value) and the keys of its "state" object. The rest is only checked
// to be JSON.
class EnvelopeReader {
 public:
  using json = support::json;
  explicit EnvelopeReader(PushEnvelope& e) : e_(e) {}

  bool null() {
    value();
    return true;
  }
  bool boolean(bool v) {
    if (value() && member_ == Member::desktop_only) e_.desktop_only = v;
    return true;
  }
  bool number_integer(json::number_integer_t) { return null(); }
  bool number_unsigned(json::number_unsigned_t) { return null(); }
  bool number_float(json::number_float_t, const json::string_t&) { return null(); }
  bool binary(json::binary_t&) { return null(); }
  bool string(json::string_t& v) {
    if (value()) {
      if (member_ == Member::type) e_.type = std::move(v);
      if (member_ == Member::target_token) e_.target_token = std::move(v);
    }
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_object_ = true;
    if (value() && member_ == Member::state) {
      e_.state_object = true;
      in_state_ = true;
    }
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value();
    ++depth_;
    return true;
  }
  bool end_object() {
    if (--depth_ == 1) in_state_ = false;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      member_ = k == "type"          ? Member::type
                : k == "desktopOnly" ? Member::desktop_only
                : k == "targetToken" ? Member::target_token
                : k == "state"       ? Member::state
                                     : Member::other;
    } else if (depth_ == 2 && in_state_) {
      state_keys_.push_back(std::move(k));
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  bool top_object() const { return top_object_; }
  // The keys of the "state" object, each once, in ascending order.
  std::vector<std::string> take_state_keys() {
    std::sort(state_keys_.begin(), state_keys_.end());
    state_keys_.erase(std::unique(state_keys_.begin(), state_keys_.end()), state_keys_.end());
    return std::move(state_keys_);
  }

 private:
  enum class Member { other, type, desktop_only, target_token, state };

  // A value begins. True when it is the value of a member of the top-level object: then what
  // an earlier member of the same name set is cleared, and the caller sets what this one gives.
  bool value() {
    if (depth_ != 1 || !top_object_) return false;
    switch (member_) {
      case Member::type:
        e_.type.reset();
        break;
      case Member::desktop_only:
        e_.desktop_only = false;
        break;
      case Member::target_token:
        e_.target_token.reset();
        break;
      case Member::state:
        e_.state_object = false;
        state_keys_.clear();
        break;
      case Member::other:
        break;
    }
    return true;
  }

  PushEnvelope& e_;
  int depth_ = 0;
  Member member_ = Member::other;
  bool top_object_ = false;
  bool in_state_ = false;
  std::vector<std::string> state_keys_;
};

PushEnvelope read_envelope(std::string_view text) {
  PushEnvelope e;
  EnvelopeReader reader(e);
  bool parsed = false;
  try {
    parsed = support::json::sax_parse(text.begin(), text.end(), &reader, support::json::input_format_t::json, true, false);
  } catch (const support::json::exception&) {
    parsed = false;
  }
  if (!parsed) return PushEnvelope();
  if (!reader.top_object()) {
    PushEnvelope other;
    other.json = true;
    return other;
  }
  e.json = true;
  e.state_keys = reader.take_state_keys();
  return e;
}

bool deliver(const CompanionState& state, std::string_view token, const PushEnvelope& e) {
  // A text that is not JSON (or no object) has no fields: the field rules below do not apply.
  // What a feature holds back (the clipboard without consent, media and system patches from a
  // device in trackpad mode while input is hot, ...).
  if (state.features && state.features->holds_back_push(state, token, e)) return false;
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
    if (!model->devices_by_token.contains(token)) return false;
  }

  return true;
}

}  // namespace

bool should_send_to_token(const CompanionState& state, std::string_view token, std::string_view text) {
  return deliver(state, token, read_envelope(text));
}

bool should_send_to_token(const CompanionState& state, std::string_view token, const TextChannel::Item& message) {
  if (!message) return false;
  if (!state.push_envelopes) return deliver(state, token, read_envelope(*message));
  return deliver(state, token, *state.push_envelopes->get(message, [](const std::string& text) {
    return read_envelope(text);
  }));
}

}  // namespace server
