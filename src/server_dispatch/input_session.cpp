#include "server_dispatch/input_session.h"

#include "server/feature.h"
#include "support/clock.h"
#include "support/json.h"
#include "trackpad/trackpad_input.h"
#include "virtual_display/virtual_display.h"

namespace server {
namespace {

// A JSON number as a 64-bit float; `fallback` for anything else.
double number_or(const support::json& object, std::string_view key, double fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

bool has_key(const support::json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

bool is_string_equal(const support::json& object, std::string_view key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative_integer(const support::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

void set_trackpad_mode(const CompanionState& state, std::string_view token, bool active) {
  bool was_client = false;
  {
    auto clients = state.trackpad_clients->lock();
    if (active) {
      if (clients->find(token) == clients->end()) clients->emplace(token);
      mark_trackpad_activity(state);
      return;
    }
    if (state.trackpad_input) state.trackpad_input->release_stream(token);
    if (auto it = clients->find(token); it != clients->end()) {
      clients->erase(it);
      was_client = true;
    }
    if (clients->empty()) {
      auto deadline = state.trackpad_active_until->lock();
      deadline->reset();
    }
  }
  if (!was_client) return;
  support::json snapshot;
  {
    auto model = state.lock_model();
    snapshot = state_snapshot_message(model->app_state, std::string(token));
  }
  broadcast(state, snapshot);
}

void mark_trackpad_activity(const CompanionState& state) {
  auto deadline = state.trackpad_active_until->lock();
  *deadline = support::steady_now() + kTrackpadHotWindow;
}

bool is_trackpad_input_hot(const CompanionState& state) {
  auto deadline = state.trackpad_active_until->lock();
  if (!deadline->has_value()) return false;
  if (support::steady_now() < **deadline) return true;
  deadline->reset();
  return false;
}

void end_input_session(const CompanionState& state, std::string_view token) {
  // What the device's features hold: its camera, game controller, trackpad mode, display.
  release_token(state, token, ReleaseReason::input_session_end);
  // The binary channel. The sender is dropped after the route lock is released; when the map
  // held the last one, the token's receivers see the channel closed.
  BinaryChannel::Sender removed;
  {
    auto routes = state.binary_routes->lock();
    if (auto it = routes->find(token); it != routes->end()) {
      removed = std::move(it->second);
      routes->erase(it);
    }
  }
}

void handle_touch_input(const CompanionState& state, std::string_view token, const support::json& message) {
  const auto& displays = state.display_sessions;
  if (!displays || !message.is_object()) return;
  if (!displays->state_for(token)) return;

  const bool scroll = is_string_equal(message, "touchType", "scroll") || is_string_equal(message, "action", "scroll") ||
                      is_string_equal(message, "type", "scroll") || has_key(message, "scrollDeltaX") ||
                      has_key(message, "scrollDeltaY");
  if (scroll) {
    displays->handle_scroll(token, number_or(message, "scrollDeltaX", 0.0), number_or(message, "scrollDeltaY", 0.0));
    return;
  }

  // The first of these keys that the message has decides; a value that is no text is a move.
  std::string action = "move";
  for (std::string_view key : {"action", "touchType", "type"}) {
    auto it = message.find(key);
    if (it == message.end()) continue;
    if (it->is_string()) action = it->get<std::string>();
    break;
  }
  std::optional<std::string> button;
  if (auto it = message.find("button"); it != message.end() && it->is_string()) button = it->get<std::string>();

  auto touches = message.find("touches");
  if (touches == message.end() || !touches->is_array()) return;

  auto deliver = [&](const support::json& touch, std::optional<std::uint64_t> sequence) {
    displays->handle_touch_event_ordered(token, action, number_or(touch, "x", 0.0), number_or(touch, "y", 0.0),
                                         number_or(touch, "pressure", 1.0), button, sequence);
  };
  std::optional<std::uint64_t> sequence;
  if (auto it = message.find("seq"); it != message.end()) sequence = non_negative_integer(*it);
  if (sequence) {
    if (!touches->empty()) deliver(touches->front(), sequence);
    return;
  }
  for (const auto& touch : *touches) deliver(touch, std::nullopt);
}

bool is_computer_pointer_message(const CompanionState& state, std::string_view text) {
  return state.features && state.features->is_pointer_message(text);
}

bool same_computer_pointer_route(const CompanionState& state, std::string_view a, std::string_view b) {
  return state.features && state.features->same_pointer_route(a, b);
}

}  // namespace server
