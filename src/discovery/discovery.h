// The transports and routes of this module as features of the companion, in the order the
// server starts them: the endpoint routes, the DNS service advertisement, the plain trackpad
// lane (P+1), the encrypted fast lane (P+4) and the LAN discovery responder (P+2).
#pragma once

#include <chrono>
#include <memory>

namespace server {

class Feature;

// GET "/", GET "/connection/endpoints" and GET "/device/status" on both listeners.
std::shared_ptr<Feature> endpoint_routes_feature();

// Advertises the service while a run lasts, only when P is 4177 and the listener is not on a
// loopback address.
std::shared_ptr<Feature> dns_sd_feature();

// The plain trackpad lane on P+1, with the host of the listening address.
std::shared_ptr<Feature> plain_lane_feature();

// The encrypted fast lane on P+4, on the plain listener's host. A device that is unpaired or
// revokes itself loses its fast-lane sessions.
std::shared_ptr<Feature> fast_lane_feature();

// The LAN discovery responder on P+2, run again `retry_delay` after each failure.
std::shared_ptr<Feature> lan_discovery_feature(std::chrono::milliseconds retry_delay = std::chrono::seconds(1));

}  // namespace server
