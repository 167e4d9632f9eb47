// The USB cable transport as a feature of the companion: at its place in the start order of a
// run it starts the thread "Orbalune-iOS-USB" with its own single-threaded runtime for iPhones
// and iPads, and the Android accessory watcher "Orbalune-Android-USB", whose cable sessions run
// on the server's runtime. Both threads run until the run that started them ends: dropping
// what start hands back stops the iOS runtime, ends the watcher within its current wait (at
// most 200 ms of it), ends the accessory links still running and joins every thread of the
// transport, before the server's runtime goes. A thread that cannot be started leaves that
// side of the transport absent, silently.
//
// It offers the Android accessory-mode window (cable_transport/cable_transport.h) to the
// features.
#pragma once

#include <memory>

namespace server {
class Feature;
}

namespace cable_transport {

std::shared_ptr<server::Feature> feature();

}  // namespace cable_transport
