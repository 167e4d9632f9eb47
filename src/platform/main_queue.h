// The simulated Mac's main dispatch queue: work posted here runs in order on one thread of
// its own (started on first use), as the system's main queue runs it on the main thread.
#pragma once

#include <functional>

namespace platform::main_queue {

void post(std::function<void()> work);

// Waits until everything posted before this call has run (tests).
void flush();

}  // namespace platform::main_queue
