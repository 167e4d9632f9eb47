#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discovery/discovery.h"
#include "discovery/dns_sd.h"
#include "discovery/endpoints.h"
#include "discovery/lan_discovery.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_net/http_policy.h"
#include "support/log.h"

namespace server {
namespace {

namespace asio = boost::asio;

constexpr const char* kTag = "[brisquell] ";

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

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
    tasks.spawn(lan_discovery_task(ctx.ports.address(ctx.ports.lan_discovery), retry_delay_),
                "LAN discovery listener");
    return RunHold{};
  }

 private:
  std::chrono::milliseconds retry_delay_;
};

}  // namespace

std::shared_ptr<Feature> endpoint_routes_feature() { return std::make_shared<EndpointRoutesFeature>(); }
std::shared_ptr<Feature> dns_sd_feature() { return std::make_shared<DnsSdFeature>(); }
std::shared_ptr<Feature> lan_discovery_feature(std::chrono::milliseconds retry_delay) {
  return std::make_shared<LanDiscoveryFeature>(retry_delay);
}

}  // namespace server
