// The encrypted fast lane's view of the companion state: the host the lane task runs with.
#pragma once

#include <memory>

#include "server/state.h"
#include "trackpad/event.h"
#include "transport_security/secure_lane.h"

namespace lanes {

using server::CompanionState;

// Paired-device lookup under the state lock, trackpad activity, and the hand-on to the
// trackpad worker, the game controller and second-screen touch input of `state`.
std::shared_ptr<transport_security::FastLaneHost> companion_fast_lane_host(CompanionState state);

// The trackpad event a fast-lane trackpad record stands for: the event that reading its
// "trackpad.event" message (transport_security::fast_lane_message) gives.
trackpad::TrackpadEvent fast_lane_trackpad_event(const transport_security::FastLaneTrackpadRecord& record, std::uint64_t seq);

}  // namespace lanes
