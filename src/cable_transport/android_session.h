// The Android accessory link's cable sessions: each runs as a task on the server's
// multi-threaded runtime, over a fresh pair of channels (incoming 128, outgoing 128).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "cable_transport/android_accessory.h"
#include "cable_transport/cable_session.h"
#include "server/feature.h"
#include "server/run_context.h"

namespace cable_transport {

// Starts one cable session with platform "android" on `executor` each time it is called and
// gives the link its ends of the two channels.
AndroidSessionStarter android_session_starter(server::RunContext ctx, boost::asio::any_io_executor executor,
                                              CableSessionOptions options = {});

}  // namespace cable_transport
