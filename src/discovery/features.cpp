#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discovery/discovery.h"
#include "discovery/dns_sd.h"
#include "discovery/endpoints.h"
#include "discovery/fast_lane_host.h"
#include "discovery/lan_discovery.h"
#include "discovery/plain_lane.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_net/http_policy.h"
#include "support/log.h"
#include "transport_security/secure_lane.h"

namespace server {
namespace {

namespace asio = boost::asio;

constexpr const char* kTag = "[brisquell] ";

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

std::string lane_address(const PortPlan& ports, std::uint16_t port) { return PeerAddress{ports.host, port}.text(); }

class EndpointRoutesFeature final : public Feature {
 public:
  std::string_view name() const override { return "endpoints"; }
  void add_routes(Router& router, Listener, const RunContext& ctx) override {
    add_endpoint_routes(router, ctx.state, ctx.ports);
  }
};

class DnsSdFeature final : public Feature {
 public:
  std::string_view name() const override { return "dns_sd"; }
  support::Result<RunHold> start(const RunContext& ctx, RunTasks&) override {
    // Only the default port is advertised, and never from a loopback address.
    if (ctx.ports.http != 4177 || is_loopback_peer(PeerAddress{ctx.ports.host, 0})) return RunHold{};
    auto advertisement = advertise_discovery_service(ctx.state, ctx.ports);
    if (!advertisement) return RunHold{};
    return RunHold(std::make_shared<DiscoveryAdvertisement>(std::move(*advertisement)));
  }
};

asio::awaitable<void> plain_lane_task(CompanionState state, std::string addr) {
  auto result = co_await run_trackpad_udp(std::move(state), std::move(addr));
  if (!result && !co_await cancelled())
    support::log_line(kTag, "trackpad UDP listener failed: " + support::escape(result.error()));
}

class PlainLaneFeature final : public Feature {
 public:
  std::string_view name() const override { return "plain_lane"; }
  support::Result<RunHold> start(const RunContext& ctx, RunTasks& tasks) override {
    tasks.spawn(plain_lane_task(ctx.state, lane_address(ctx.ports, ctx.ports.trackpad_udp)), "trackpad UDP listener");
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
    tasks.spawn(fast_lane_task(ctx.state, lane_address(ctx.ports, ctx.ports.fast_lane)),
                "encrypted trackpad UDP listener");
    return RunHold{};
  }
  // Sessions of a connection end with the connection (the transports revoke those); a device
  // that is no longer paired loses every session it was issued.
  void on_token_released(const CompanionState& state, std::string_view token, ReleaseReason reason) override {
    if (!state.fast_lanes) return;
    if (reason == ReleaseReason::unpaired || reason == ReleaseReason::revoked) state.fast_lanes->revoke_token(token);
  }
};

asio::awaitable<void> lan_discovery_task(std::string addr, std::chrono::milliseconds delay) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto result = co_await run_lan_discovery(addr);
    if (co_await cancelled()) co_return;
    if (result) continue;
    support::log_line(kTag, "LAN discovery listener failed: " + support::escape(result.error()) + "; retrying in 1 second");
    asio::steady_timer timer(ex, delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || co_await cancelled()) co_return;
  }
}

class LanDiscoveryFeature final : public Feature {
 public:
  explicit LanDiscoveryFeature(std::chrono::milliseconds retry_delay) : retry_delay_(retry_delay) {}
  std::string_view name() const override { return "lan_discovery"; }
  support::Result<RunHold> start(const RunContext& ctx, RunTasks& tasks) override {
    tasks.spawn(lan_discovery_task(lane_address(ctx.ports, ctx.ports.lan_discovery), retry_delay_),
                "LAN discovery listener");
    return RunHold{};
  }

 private:
  std::chrono::milliseconds retry_delay_;
};

}  // namespace

std::shared_ptr<Feature> endpoint_routes_feature() { return std::make_shared<EndpointRoutesFeature>(); }
std::shared_ptr<Feature> dns_sd_feature() { return std::make_shared<DnsSdFeature>(); }
std::shared_ptr<Feature> plain_lane_feature() { return std::make_shared<PlainLaneFeature>(); }
std::shared_ptr<Feature> fast_lane_feature() { return std::make_shared<FastLaneFeature>(); }
std::shared_ptr<Feature> lan_discovery_feature(std::chrono::milliseconds retry_delay) {
  return std::make_shared<LanDiscoveryFeature>(retry_delay);
}

}  // namespace server
