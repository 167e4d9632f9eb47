#include "server_net/runtime_wiring.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cable_transport/usb_transport.h"
#include "discovery/dns_sd.h"
#include "discovery/endpoints.h"
#include "discovery/lan_discovery.h"
#include "discovery/plain_lane.h"
#include "pairing/pairing.h"
#include "server_dispatch/input_session.h"
#include "server_routes/server_routes.h"
#include "support/log.h"
#include "transport_security/fast_lane.h"
#include "transport_security/secure_lane.h"

namespace server {

namespace asio = boost::asio;

namespace {

// The encrypted lane's view of the state bundle.
class CompanionFastLaneHost final : public transport_security::FastLaneHost {
 public:
  explicit CompanionFastLaneHost(CompanionState state) : state_(std::move(state)) {}

  bool is_paired(std::string_view token) override {
    auto model = state_.lock_model();
    return model->devices_by_token.contains(std::string(token));
  }
  void mark_trackpad_activity() override { server::mark_trackpad_activity(state_); }
  support::Status handle_trackpad(const nlohmann::json& message, std::string_view token) override {
    if (!state_.trackpad_input) return support::fail("trackpad worker unavailable: not started");
    return state_.trackpad_input->handle(message, token);
  }
  support::Status handle_gamepad(const nlohmann::json& message, std::string_view token) override {
    if (!state_.gamepad_input) return support::fail("virtual controller worker is unavailable");
    return state_.gamepad_input->handle(message, token);
  }
  void handle_touch(std::string_view token, const nlohmann::json& message) override {
    handle_touch_input(state_, token, message);
  }

 private:
  CompanionState state_;
};

asio::awaitable<support::Status> secure_lane(CompanionState state, std::string addr) {
  if (!state.fast_lanes) co_return support::fail("no fast-lane registry");
  auto host = std::make_shared<CompanionFastLaneHost>(state);
  auto registry = state.fast_lanes;
  std::string error = co_await transport_security::run_secure_trackpad_udp(registry, host, addr);
  co_return support::fail(error);
}

asio::awaitable<support::Status> lan_discovery(CompanionState, std::string addr) {
  co_return co_await run_lan_discovery(addr);
}

asio::awaitable<void> runtime_task(std::shared_ptr<CompanionRuntime::Shared> shared, PairingAdmin admin, std::string addr,
                                   RuntimeServices services) {
  // Back to idle when the run ends, also when the runtime drops the task.
  struct Idle {
    std::shared_ptr<CompanionRuntime::Shared> shared;
    ~Idle() {
      shared->ready.store(false);
      shared->started.store(false);
    }
  } idle{shared};
  std::function<void()> on_ready = [shared] { shared->ready.store(true); };
  auto result = co_await run_with_ready(std::move(admin), std::move(addr), std::move(on_ready), std::move(services));
  if (!result) {
    support::log_line("", "failed to run Orbalune companion server: " + support::escape(result.error()));
    std::lock_guard l(shared->error_mutex);
    shared->startup_error = result.error();
  }
}

}  // namespace

RuntimeServices default_runtime_services() {
  static const auto process_starts = std::make_shared<ProcessStarts>();
  RuntimeServices s = base_runtime_services();
  s.once = process_starts;
  s.advertise_discovery_service = [](const CompanionState& state) -> Holder {
    auto advertisement = server::advertise_discovery_service(state);
    if (!advertisement) return nullptr;
    return std::make_shared<DiscoveryAdvertisement>(std::move(*advertisement));
  };
  s.run_trackpad_udp = [](CompanionState state, std::string addr) {
    return server::run_trackpad_udp(std::move(state), std::move(addr));
  };
  s.run_secure_trackpad_udp = secure_lane;
  s.run_lan_discovery = lan_discovery;
  s.start_cable_transport = [](const CompanionState& state, const asio::any_io_executor& executor) {
    cable_transport::start(state, executor);
  };
  s.base_routes = [](const CompanionState& state) {
    BaseRoutes r;
    r.service_descriptor = sync_handler([state](HttpRequest& req) { return service_descriptor(state, req); });
    r.connection_endpoints = sync_handler([state](HttpRequest& req) { return connection_endpoints(state, req); });
    r.pair = pair_handler(state);
    r.confirm_pairing = confirm_pairing_handler(state);
    r.device_status = sync_handler([state](HttpRequest& req) { return device_status(state, req); });
    add_companion_page_routes(r, state);
    return r;
  };
  s.computer_revoke_self = [](const CompanionState& state) { return computer_revoke_self_handler(state); };
  return s;
}

asio::awaitable<support::Status> run(PairingAdmin admin, std::string addr) {
  std::function<void()> nothing;
  RuntimeServices services = default_runtime_services();
  co_return co_await run_with_ready(std::move(admin), std::move(addr), std::move(nothing), std::move(services));
}

CompanionRuntime::CompanionRuntime() : shared_(std::make_shared<Shared>()) {}

std::optional<std::string> CompanionRuntime::startup_error() const {
  std::lock_guard l(shared_->error_mutex);
  return shared_->startup_error;
}

void CompanionRuntime::set_address(std::string addr) {
  std::lock_guard l(shared_->config_mutex);
  shared_->address = std::move(addr);
}

void CompanionRuntime::set_services(RuntimeServices services) {
  std::lock_guard l(shared_->config_mutex);
  shared_->services = std::make_shared<const RuntimeServices>(std::move(services));
}

void CompanionRuntime::start(asio::io_context& io, PairingAdmin admin) {
  if (shared_->ready.load()) return;
  bool expected = false;
  if (!shared_->started.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard l(shared_->error_mutex);
    shared_->startup_error.reset();
  }
  std::string addr;
  RuntimeServices services;
  {
    std::lock_guard l(shared_->config_mutex);
    addr = shared_->address;
    services = shared_->services ? *shared_->services : default_runtime_services();
  }
  asio::co_spawn(io, runtime_task(shared_, std::move(admin), std::move(addr), std::move(services)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     support::log_line("", std::string("failed to run Orbalune companion server: ") +
                                               support::escape(err.what()));
                   }
                 });
}

}  // namespace server
