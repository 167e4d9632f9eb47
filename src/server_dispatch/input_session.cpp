#include "server_dispatch/input_session.h"

#include "server/feature.h"
#include "server/input_activity.h"

namespace server {
namespace {

std::shared_ptr<InputActivity> input_activity(const CompanionState& state) {
  return state.features ? state.features->services().find<InputActivity>() : nullptr;
}

}  // namespace

void mark_trackpad_activity(const CompanionState& state) {
  if (auto activity = input_activity(state)) activity->mark();
}

bool is_trackpad_input_hot(const CompanionState& state) {
  auto activity = input_activity(state);
  return activity && activity->hot();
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

bool is_computer_pointer_message(const CompanionState& state, std::string_view text) {
  return state.features && state.features->is_pointer_message(text);
}

bool same_computer_pointer_route(const CompanionState& state, std::string_view a, std::string_view b) {
  return state.features && state.features->same_pointer_route(a, b);
}

}  // namespace server
