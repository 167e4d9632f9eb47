// Starting the trackpad worker. The server keeps the returned handle for the life of the
// process and hands every trackpad event to it (see trackpad_input.h).
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string_view>

#include "support/result.h"
#include "trackpad/trackpad_input.h"

namespace virtual_hid {
class HelperLink;
}
namespace server {
class Feature;
}

namespace trackpad {

struct WorkerOptions {
  // Starts the pointer-mode helper on the worker thread; the default finds and starts
  // keelhid. Answering none means the worker runs without a helper.
  std::function<std::unique_ptr<virtual_hid::HelperLink>()> start_helper;
  std::size_t queue_capacity = 4096;
  // Where the space-switching gestures go ("system_space_left", "system_space_right"); the
  // default refuses them.
  std::function<support::Status(std::string_view key)> system_key;
};

struct StartedWorker {
  TrackpadInputHandle input;
  // Ready once the worker thread has ended (after the last copy of `input` is gone).
  std::shared_future<void> finished;
};

// Creates the queue and starts the "orbalune-trackpad" thread, which builds the worker
// (starting the helper, up to 2 seconds) and runs it; returns without waiting for it, events
// queued meanwhile wait. The thread is not joined. Fails only when the thread cannot be
// started: "could not start trackpad worker: {reason}".
support::Result<StartedWorker> start_worker(WorkerOptions options = {});
support::Result<TrackpadInputHandle> start(std::function<support::Status(std::string_view key)> system_key = {});

// The trackpad as a feature of the companion: the worker started when the state bundle is
// built (by `starter`, else start() with the gestures going to the keyboard's service), the
// "trackpad.mode" and "trackpad.event" rows, and the end of trackpad mode for a device that goes
// away.
using Starter = std::function<support::Result<TrackpadInputHandle>()>;
std::shared_ptr<server::Feature> feature(Starter starter = {});

}  // namespace trackpad
