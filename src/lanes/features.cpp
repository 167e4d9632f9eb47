#include <boost/asio/this_coro.hpp>

#include "lanes/fast_lane_host.h"
#include "lanes/lanes.h"
#include "lanes/plain_lane.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "support/log.h"
#include "transport_security/secure_lane.h"

namespace lanes {
namespace {

namespace asio = boost::asio;
using server::Feature;
using server::ReleaseReason;
using server::RunContext;
using server::RunHold;
using server::RunTasks;

constexpr const char* kTag = "[brisquell] ";

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> plain_lane_task(CompanionState state, std::string addr) {
  auto result = co_await run_trackpad_udp(std::move(state), std::move(addr));
  if (!result && !co_await cancelled())
    support::log_line(kTag, "trackpad UDP listener failed: " + support::escape(result.error()));
}

class PlainLaneFeature final : public Feature {
 public:
  std::string_view name() const override { return "plain_lane"; }
  support::Result<RunHold> start(const RunContext& ctx, RunTasks& tasks) override {
    tasks.spawn(plain_lane_task(ctx.state, ctx.ports.address(ctx.ports.trackpad_udp)), "trackpad UDP listener");
    return RunHold{};
  }
};

asio::awaitable<void> fast_lane_task(CompanionState state, std::string addr) {
  auto host = companion_fast_lane_host(state);
  std::string error = co_await transport_security::run_secure_trackpad_udp(state.fast_lanes, host, std::move(addr));
  if (!co_await cancelled())
    support::log_line(kTag, "encrypted trackpad UDP listener failed: " + support::escape(error));
}

class FastLaneFeature final : public Feature {
 public:
  std::string_view name() const override { return "fast_lane"; }
  support::Result<RunHold> start(const RunContext& ctx, RunTasks& tasks) override {
    if (!ctx.state.fast_lanes) return RunHold{};
    tasks.spawn(fast_lane_task(ctx.state, ctx.ports.address(ctx.ports.fast_lane)), "encrypted trackpad UDP listener");
    return RunHold{};
  }
  // Sessions of a connection end with the connection (the transports revoke those); a device
  // that is no longer paired loses every session it was issued.
  void on_token_released(const CompanionState& state, std::string_view token, ReleaseReason reason) override {
    if (!state.fast_lanes) return;
    if (reason == ReleaseReason::unpaired || reason == ReleaseReason::revoked) state.fast_lanes->revoke_token(token);
  }
};

}  // namespace

std::shared_ptr<Feature> plain_lane_feature() { return std::make_shared<PlainLaneFeature>(); }
std::shared_ptr<Feature> fast_lane_feature() { return std::make_shared<FastLaneFeature>(); }

}  // namespace lanes
