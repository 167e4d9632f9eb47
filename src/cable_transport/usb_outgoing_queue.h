// The local queue of a cable writer (Android and iOS alike). Payloads wait here between the
// outgoing channel and the wire; the queue rules keep superseded screen video and cursor
// updates from piling up:
//
//   screen-video keyframe (kind 3, sub-kind 1 or flag bit 0)  drops every queued kind-3 packet, then goes last
//   cursor image (kind 5, sub-kind 2)        drops queued cursor images, then goes first
//   cursor position (kind 5, sub-kind 0)     drops queued positions, then goes right after the
//                                            first queued cursor image, or first when there is none
//   anything else (JSON, other media)        goes last
//
// A media packet here is at least 24 bytes beginning with "OLMP"; a shorter payload is treated
// as an ordinary one. Removal keeps the order of what remains.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "cable_transport/payload.h"

namespace cable_transport {

using OutgoingQueue = std::deque<Payload>;

// Puts `payload` into `queue` by the rules above.
void enqueue_realtime_outgoing(OutgoingQueue& queue, Payload payload);

}  // namespace cable_transport
