// Starting the USB cable transport: the thread "Orbalune-iOS-USB" with its own single-threaded
#include "server/run_context.h"
// runtime for iPhones and iPads, and the Android accessory watcher "Orbalune-Android-USB",
#include "server/run_context.h"
// whose cable sessions run on the server's runtime. Both threads run until the run that
#include "server/run_context.h"
// started them ends.
#include "server/run_context.h"
#pragma once
#include "server/run_context.h"

#include "server/run_context.h"
#include <memory>
#include "server/run_context.h"

#include "server/run_context.h"
namespace server {
#include "server/run_context.h"
struct RunContext;
#include "server/run_context.h"
class Feature;
#include "server/run_context.h"
}
#include "server/run_context.h"

#include "server/run_context.h"
namespace cable_transport {
#include "server/run_context.h"

#include "server/run_context.h"
// Starts both threads (a second call does nothing until stop). Android cable sessions run on
#include "server/run_context.h"
// the run's executor. A thread that cannot be started leaves that side of the transport
#include "server/run_context.h"
// absent, silently.
#include "server/run_context.h"
void start(const server::RunContext& ctx);
#include "server/run_context.h"

#include "server/run_context.h"
// Asks both threads to end and waits for them: the iOS runtime stops, the watcher ends within
#include "server/run_context.h"
// its current wait (at most 200 ms of it) and then ends the accessory links still running,
#include "server/run_context.h"
// waiting up to 5 s for their threads. Called before the server's runtime goes, so that no
#include "server/run_context.h"
// thread of the transport outlives what it uses. Does nothing when nothing was started.
#include "server/run_context.h"
void stop();
#include "server/run_context.h"

#include "server/run_context.h"
// The cable transport as a feature of the companion: started at its place in the start-up
#include "server/run_context.h"
// of a run, stopped when the run ends.
#include "server/run_context.h"
std::shared_ptr<server::Feature> feature();
#include "server/run_context.h"

#include "server/run_context.h"
}  // namespace cable_transport
#include "server/run_context.h"
