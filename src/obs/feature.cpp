#include <boost/asio/any_io_executor.hpp>

#include "obs/obs.h"
#include "obs/obs_actions.h"
#include "server/config.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "support/private_file.h"

namespace obs {
namespace {

// Closes the queue when the worker goes, however it goes (cancelled with the run, or its
// frame destroyed with the runtime): later commands are refused instead of piling up.
struct QueueHold {
  std::shared_ptr<CommandQueue> queue;
  explicit QueueHold(std::shared_ptr<CommandQueue> q) : queue(std::move(q)) {}
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;
  ~QueueHold() { queue->close(); }
};

// The hold is a parameter, so it lives in the task's frame from the spawn on, also when the
// run ends before the task first runs.
boost::asio::awaitable<void> worker_task(server::CompanionState state, std::shared_ptr<QueueHold> hold,
                                         WorkerTimings timings) {
  co_await run_obs_worker(std::move(state), hold->queue, timings);
}

class ObsFeature final : public server::Feature {
 public:
  explicit ObsFeature(WorkerTimings timings) : client_(std::make_shared<ObsClient>()), timings_(timings) {}

  std::string_view name() const override { return "obs"; }

  // The deck reaches its OBS actions, the desktop window the settings' save and reload.
  void provide(server::ServiceRegistry& services) override {
    services.provide<ObsActions>(client_);
    services.provide<ObsClient>(client_);
  }

  // A save the program did not live to finish leaves a temporary copy of obs.json, password
  // included; the program's start removes it.
  support::Result<server::RunHold> attach(server::CompanionState&) override {
    if (auto dir = server::config_dir()) support::remove_stale_temporaries(*dir / kConfigFile);
    return server::RunHold{};
  }

  // One worker at a time: a start while one runs does nothing.
  support::Result<server::RunHold> start(const server::RunContext& ctx, server::RunTasks& tasks) override {
    if (!client_->queue()->open()) return server::RunHold{};
    client_->mark_started();
    auto hold = std::make_shared<QueueHold>(client_->queue());
    tasks.spawn(worker_task(ctx.state, std::move(hold), timings_), "OBS client");
    return server::RunHold{};
  }

 private:
  std::shared_ptr<ObsClient> client_;
  WorkerTimings timings_;
};

}  // namespace

std::shared_ptr<server::Feature> feature(WorkerTimings timings) {
  return std::make_shared<ObsFeature>(timings);
}

}  // namespace obs
