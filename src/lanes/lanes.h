// The UDP lanes that carry trackpad and game-controller input beside the WebSocket sessions,
// as features of the companion: the plain trackpad lane (P+1) and the encrypted fast lane
// (P+4), both on the plain listener's host.
#pragma once

#include <memory>

namespace server {
class Feature;
}

namespace lanes {

// The plain trackpad lane on P+1.
std::shared_ptr<server::Feature> plain_lane_feature();

// The encrypted fast lane on P+4. A device that is unpaired or revokes itself loses its
// fast-lane sessions.
std::shared_ptr<server::Feature> fast_lane_feature();

}  // namespace lanes
