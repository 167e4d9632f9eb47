// The system part of the state as a feature of the companion server: the poller of every run.
#include "server/feature.h"
#include "server/run_context.h"
#include "system_metrics/poller.h"
#include "system_metrics/system_metrics.h"

namespace system_metrics {
namespace {

class SystemMetricsFeature final : public server::Feature {
 public:
  std::string_view name() const override { return "system_metrics"; }

  // The poller runs as a task of the run; its samples go to the run's blocking pool.
  support::Result<server::RunHold> start(const server::RunContext& ctx, server::RunTasks& tasks) override {
    tasks.spawn(poll_system_metrics(ctx.state, ctx.blocking), "system-metrics poller");
    return server::RunHold{};
  }
};

}  // namespace

std::shared_ptr<server::Feature> feature() { return std::make_shared<SystemMetricsFeature>(); }

}  // namespace system_metrics
