#include <nlohmann/json.hpp>

#include <exception>
#include <system_error>
#include <thread>

#include "support/log.h"
#include "support/thread.h"
#include "trackpad/event.h"
#include "trackpad/queue.h"
#include "trackpad/sequence.h"
#include "trackpad/trackpad.h"
#include "trackpad/worker.h"

namespace trackpad {
namespace {

// The sending end of the worker's queue. The worker ends once the last copy of the handle
// that holds it is gone.
class QueueInput final : public TrackpadInput {
 public:
  explicit QueueInput(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  ~QueueInput() override { queue_->close_senders(); }

  support::Status handle(const nlohmann::json& message, std::string_view token) override {
    auto event = read_trackpad_event(message);
    if (!event) return support::fail("invalid trackpad event: " + event.error());
    if (auto s = queue_->push(*event, token); !s)
      return support::fail("trackpad worker unavailable: " + s.error());
    return support::ok();
  }

  support::Status handle_event(TrackpadEvent event, std::string_view token) override {
    if (event.kind() == EventKind::Reset) event.seq.reset();
    if (auto s = queue_->push(event, token); !s)
      return support::fail("trackpad worker unavailable: " + s.error());
    return support::ok();
  }

  void release_stream(std::string_view token) override {
    (void)queue_->push(TrackpadEvent{ResetEvent{}, std::nullopt}, token);
  }

 private:
  std::shared_ptr<EventQueue> queue_;
};

void worker_thread(std::shared_ptr<EventQueue> queue, WorkerOptions options, std::promise<void> finished) {
  support::set_current_thread_name("orbalune-trackpad");
  // The worker wants user-interactive scheduling; Linux threads keep the default policy.
  try {
    std::unique_ptr<TrackpadWorker> worker =
        options.start_helper ? std::make_unique<TrackpadWorker>(options.start_helper(), WorkerHooks{options.system_key})
                             : TrackpadWorker::create(WorkerHooks{options.system_key});
    run_worker_loop(*queue, *worker);
  } catch (const std::exception& e) {
    support::log_line("[brisquell] ", std::string("trackpad worker stopped: ") + e.what());
  }
  queue->close_receiver();
  finished.set_value();
}

}  // namespace

support::Result<StartedWorker> start_worker(WorkerOptions options) {
  // The source hashing key comes from the system's random source; make it here, so that the
  // detached worker thread never holds per-thread random-generator state that outlives it.
  (void)SourceHash{}("");
  auto queue = std::make_shared<EventQueue>(options.queue_capacity);
  std::promise<void> finished;
  std::shared_future<void> done = finished.get_future().share();
  try {
    std::thread(worker_thread, queue, std::move(options), std::move(finished)).detach();
  } catch (const std::system_error& e) {
    return support::fail(std::string("could not start trackpad worker: ") + e.what());
  }
  return StartedWorker{std::make_shared<QueueInput>(std::move(queue)), std::move(done)};
}

support::Result<TrackpadInputHandle> start(std::function<support::Status(std::string_view key)> system_key) {
  WorkerOptions options;
  options.system_key = std::move(system_key);
  auto started = start_worker(std::move(options));
  if (!started) return support::fail(started.error());
  return std::move(started->input);
}

}  // namespace trackpad
