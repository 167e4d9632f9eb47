// The routes and tasks of this module as features of the companion, in the order the server
// starts them: the endpoint routes, the DNS service advertisement and the LAN discovery
// responder (P+2). The UDP input lanes are features of their own module (lanes/lanes.h).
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

// The LAN discovery responder on P+2, run again `retry_delay` after each failure.
std::shared_ptr<Feature> lan_discovery_feature(std::chrono::milliseconds retry_delay = std::chrono::seconds(1));

}  // namespace server
