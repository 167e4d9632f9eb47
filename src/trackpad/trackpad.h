// The trackpad as a feature of the companion, and the start of its worker (see
// trackpad_input.h for the handle and the service the feature offers).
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
  // Ready once the worker thread has ended (after the last copy of `input` is gone, or
  // `thread` is dropped).
  std::shared_future<void> finished;
  // The worker thread. Dropping it closes the queue to new events (later ones fail as the
  // worker having stopped), lets the worker drain what is queued, and joins the thread.
  std::shared_ptr<void> thread;
};

// Creates the queue and starts the "orbalune-trackpad" thread, which builds the worker
// (starting the helper, up to 2 seconds) and runs it; returns without waiting for it, events
// queued meanwhile wait. Fails only when the thread cannot be started: "could not start
// trackpad worker: {reason}".
support::Result<StartedWorker> start_worker(WorkerOptions options = {});

// The trackpad as a feature of the companion: its worker, started when the state bundle is
// built and stopped and joined when the feature's hold goes; the "trackpad.mode" and
// "trackpad.event" rows (registered also while the worker is not running); trackpad mode and
// input activity, offered to others as trackpad::TrackpadService and server::InputActivity;
// the media and system patches held back from devices in trackpad mode while input is hot;
// and the end of trackpad mode for a device that goes away.
//
// Without a starter the feature starts its own worker (start_worker). A starter hands over a
// worker the caller runs (tests); one that answers a null handle leaves the worker not
// running.
using Starter = std::function<support::Result<TrackpadInputHandle>()>;
std::shared_ptr<server::Feature> feature(Starter starter = {});

}  // namespace trackpad
