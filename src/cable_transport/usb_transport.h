// Starting the USB cable transport: the thread "Orbalune-iOS-USB" with its own single-threaded
// runtime for iPhones and iPads, and the Android accessory watcher "Orbalune-Android-USB",
// whose cable sessions run on the server's runtime. Both threads live as long as the process.
#pragma once

namespace boost::asio {
class any_io_executor;
}
namespace server {
struct CompanionState;
}

namespace cable_transport {

// Starts both threads; called once by the server's start-up. `server_executor` is the
// executor of the server's multi-threaded runtime, on which Android cable sessions run. A
// thread that cannot be started leaves that side of the transport absent, silently.
void start(const server::CompanionState& state, const boost::asio::any_io_executor& server_executor);

}  // namespace cable_transport
