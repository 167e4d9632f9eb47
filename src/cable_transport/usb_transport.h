// Starting the USB cable transport: the thread "Orbalune-iOS-USB" with its own single-threaded
// runtime for iPhones and iPads, and the Android accessory watcher "Orbalune-Android-USB",
// whose cable sessions run on the server's runtime. Both threads run until the run that
// started them ends.
#pragma once

#include <memory>

namespace server {
struct RunContext;
class Feature;
}

namespace cable_transport {

// Starts both threads (a second call does nothing until stop). Android cable sessions run on
// the run's executor. A thread that cannot be started leaves that side of the transport
// absent, silently.
void start(const server::RunContext& ctx);

// Asks both threads to end and waits for them: the iOS runtime stops, the watcher ends within
// its current wait (at most 200 ms of it) and then ends the accessory links still running,
// waiting up to 5 s for their threads. Called before the server's runtime goes, so that no
// thread of the transport outlives what it uses. Does nothing when nothing was started.
void stop();

// The cable transport as a feature of the companion: started at its place in the start-up
// of a run, stopped when the run ends.
std::shared_ptr<server::Feature> feature();

}  // namespace cable_transport
