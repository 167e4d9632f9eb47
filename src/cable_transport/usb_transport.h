// Starting the USB cable transport: the thread "Orbalune-iOS-USB" with its own single-threaded
// runtime for iPhones and iPads, and the Android accessory watcher "Orbalune-Android-USB",
// whose cable sessions run on the server's runtime. Both threads run until the process stops
// them on its way out.
#pragma once

namespace boost::asio {
class any_io_executor;
}
namespace server {
struct CompanionState;
}

namespace cable_transport {

// Starts both threads; called once by the server's start-up (a second call does nothing).
// `server_executor` is the executor of the server's runtime, on which Android cable sessions
// run. A thread that cannot be started leaves that side of the transport absent, silently.
void start(const server::CompanionState& state, const boost::asio::any_io_executor& server_executor);

// Asks both threads to end and waits for them: the iOS runtime stops, the watcher ends within
// its current wait (at most 200 ms of it) and then ends the accessory links still running,
// waiting up to 5 s for their threads. Called on the way out, before the server's runtime goes,
// so that no thread of the transport outlives what it uses. Does nothing when nothing was
// started.
void stop();

}  // namespace cable_transport
