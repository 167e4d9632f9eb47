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
        options.start_helper ? std::make_unique<TrackpadWorker>(options.start_helper(), WorkerHooks{options.system_key, std::nullopt})
                             : TrackpadWorker::create(WorkerHooks{options.system_key, std::nullopt});
    run_worker_loop(*queue, *worker);
  } catch (const std::exception& e) {
    support::log_line("[brisquell] ", std::string("trackpad worker stopped: ") + e.what());
  }
  queue->close_receiver();
  finished.set_value();
}

// The worker thread as its owner holds it: going, it closes the queue to new events and
// joins the thread once the worker has drained what was queued.
class WorkerThread {
 public:
  WorkerThread(std::shared_ptr<EventQueue> queue, std::thread thread)
      : queue_(std::move(queue)), thread_(std::move(thread)) {}
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() {
    queue_->close_senders();
    thread_.join();
  }

 private:
  std::shared_ptr<EventQueue> queue_;
  std::thread thread_;
};

}  // namespace

support::Result<StartedWorker> start_worker(WorkerOptions options) {
  // The source hashing key comes from the system's random source; make it here, so that the
  // worker thread never holds per-thread random-generator state of its own.
  (void)SourceHash{}("");
  auto queue = std::make_shared<EventQueue>(options.queue_capacity);
  std::promise<void> finished;
  std::shared_future<void> done = finished.get_future().share();
  std::shared_ptr<WorkerThread> thread;
  try {
    thread = std::make_shared<WorkerThread>(queue, std::thread(worker_thread, queue, std::move(options), std::move(finished)));
  } catch (const std::system_error& e) {
    return support::fail(std::string("could not start trackpad worker: ") + e.what());
  }
  return StartedWorker{std::make_shared<QueueInput>(std::move(queue)), std::move(done), std::move(thread)};
}

}  // namespace trackpad
