#include "system_metrics/poller.h"

#include "server/config.h"
#include "server/feature.h"
#include "server/input_activity.h"
#include "support/pool_job.h"
#include "support/interval.h"
#include "support/log.h"
#include "virtual_display/virtual_display.h"

namespace system_metrics {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 1s;

std::optional<float> rounded(const std::optional<float>& v) {
  if (!v) return std::nullopt;
  return round_tenth(*v);
}

}  // namespace

bool pollers_stand_aside(const server::CompanionState& state) {
  if (!state.features) return false;
  const auto& services = state.features->services();
  if (auto input = services.find<server::InputActivity>(); input && input->hot()) return true;
  auto displays = services.find<virtual_display::VirtualDisplaySessionManager>();
  return displays && displays->active_count() > 0;
}

bool devices_listen(const server::CompanionState& state) { return state.broadcast_tx.receiver_count() > 0; }

bool set_system(server::Model& model, const Sample& sample) {
  server::SystemState next;
  next.cpu_percent = round_tenth(sample.cpu_percent);
  next.memory_used_bytes = sample.memory_used_bytes;
  next.memory_total_bytes = sample.memory_total_bytes;
  next.memory_percent = round_tenth(sample.memory_percent);
  next.network_rx_bytes_per_sec = sample.network_rx_bytes_per_sec;
  next.network_tx_bytes_per_sec = sample.network_tx_bytes_per_sec;
  next.cpu_temperature_celsius = rounded(sample.cpu_temperature_celsius);
  next.gpu_temperature_celsius = rounded(sample.gpu_temperature_celsius);
  next.battery_percent = rounded(sample.battery_percent);
  next.battery_is_charging = sample.battery_is_charging;
  next.power_source = sample.power_source;
  next.updated_at = server::iso_from_now(0);
  if (next == model.app_state.system) return false;
  model.app_state.system = std::move(next);
  return true;
}

boost::asio::awaitable<bool> metrics_tick(const server::CompanionState& state, support::BlockingPool& pool,
                                          std::shared_ptr<SystemMetricsSampler>& sampler) {
  // Skipped ticks leave the sampler untouched, so the next rates cover the whole gap.
  if (pollers_stand_aside(state) || !devices_listen(state)) co_return false;
  // The sampler goes to the blocking pool and comes back with the sample; only one sample is
  // ever in progress.
  std::shared_ptr<SystemMetricsSampler> lent = std::move(sampler);
  auto work = [lent]() mutable {
    if (!lent) lent = std::make_shared<SystemMetricsSampler>();
    Sample s = lent->sample();
    return std::make_pair(lent, std::move(s));
  };
  auto done = co_await support::await_pool_job(pool, std::move(work));
  if (!done) {
    support::log_line("[brisquell] ", "system metrics worker failed: " + support::escape(done.error()));
    co_return true;
  }
  sampler = std::move(done->first);
  server::SystemState system;
  bool changed = false;
  {
    auto model = state.lock_model();
    changed = set_system(*model, done->second);
    system = model->app_state.system;
  }
  if (changed) server::broadcast(state, server::state_patch_message(support::json{{"system", system}}));
  co_return true;
}

boost::asio::awaitable<void> poll_system_metrics(server::CompanionState state, std::shared_ptr<support::BlockingPool> pool) {
  support::Interval interval(kPeriod);
  std::shared_ptr<SystemMetricsSampler> sampler;
  for (;;) {
    co_await interval.tick();
    co_await metrics_tick(state, *pool, sampler);
  }
}

}  // namespace system_metrics
