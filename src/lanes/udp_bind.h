// Binding the UDP sockets of the lanes; the LAN discovery responder binds its socket the same way.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace lanes {

// A UDP socket bound to "a.b.c.d:port" or "[v6]:port" on `executor`, non-blocking so that a
// reply sent from the loop never waits. The error is the address refusal or the system's
// sentence ("Address already in use").
support::Result<boost::asio::ip::udp::socket> bind_udp(const boost::asio::any_io_executor& executor,
                                                       std::string_view address);

}  // namespace lanes
