// The two tasks the desktop set-up starts beside the capture: bringing the pointer home when a
// fallback is requested, and starting the capture by itself once a linked computer is
// connected. Both run on the shell's runtime until it ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "computer_capture/computer_capture.h"
#include "computer_control/computer_connections.h"

namespace support {
class BlockingPool;
}

namespace computer_capture {

// For each fallback request: with an id, restore_local_if_disconnected; without one, or after
// missed requests, restore_local. Ends when the channel closes.
boost::asio::awaitable<void> restore_on_fallback(std::shared_ptr<ComputerCapture> capture,
                                                 computer_control::FallbackChannel::Receiver requests);

inline constexpr std::chrono::seconds kAutomaticSharingPeriod{2};

// After one period, then every period: while no linked computer is connected, forget the last
// try; once one is, start the capture on the blocking pool, once per such stretch, logging
// "[orbalune] automatic cursor sharing unavailable: {reason}" when it does not start.
boost::asio::awaitable<void> automatic_cursor_sharing(std::shared_ptr<computer_control::ComputerConnections> connections,
                                                      std::shared_ptr<ComputerCapture> capture,
                                                      std::shared_ptr<support::BlockingPool> blocking,
                                                      std::chrono::milliseconds period = kAutomaticSharingPeriod);

}  // namespace computer_capture
