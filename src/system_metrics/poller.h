// The system part of the application state and the task that keeps it current.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/model.h"
#include "server/state.h"
#include "system_metrics/system_metrics.h"

namespace support {
class BlockingPool;
}

namespace system_metrics {

// Stores the sample as the SystemState (figures rounded to 0.1, updatedAt now); true when any
// field, the time stamp included, changed. With the state lock held.
bool set_system(server::Model& model, const Sample& sample);

// One tick of the poller: nothing while the pollers stand aside or no device listens
// (devices_listen); otherwise a sample on the
// blocking pool with the sampler (created when absent, lost when the job fails, with one log
// line), stored and pushed when it changed. True when it sampled.
boost::asio::awaitable<bool> metrics_tick(const server::CompanionState& state, support::BlockingPool& pool,
                                          std::shared_ptr<SystemMetricsSampler>& sampler);

// Every second, first tick at once: metrics_tick.
boost::asio::awaitable<void> poll_system_metrics(server::CompanionState state, std::shared_ptr<support::BlockingPool> pool);

}  // namespace system_metrics
