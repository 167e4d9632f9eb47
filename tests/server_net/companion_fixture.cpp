#include "server_net/companion_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixtures/dispatch_doubles.h"
#include "server_net/fakes.h"
#include "gamepad/gamepad.h"
#include "server/config.h"
#include "trackpad/trackpad.h"
#include "support/random.h"
#include "server/run_context.h"

namespace harness {

namespace asio = boost::asio;

// ---- RecordingSessionServices ------------------------------------------------------------

asio::awaitable<void> RecordingSessionServices::handle_client_message(const server::RunContext&, std::string token,
                                                                      std::string text) {
  auto ex = co_await asio::this_coro::executor;
  log_->add("enter:" + text);
  for (;;) {
    {
      std::lock_guard l(mutex_);
      if (!held_) break;
    }
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  log_->add("dispatch:" + token.substr(0, 6) + ":" + text);
}

std::optional<support::Status> RecordingSessionServices::register_inbound_computer(
    computer_control::ComputerConnections&, std::string_view computer_id, std::string_view computer_name,
    std::string_view token, std::uint64_t, const nlohmann::json& topology, const nlohmann::json* layout) {
  log_->add("register_inbound:" + std::string(computer_id) + ":" + std::string(computer_name) + ":" +
            std::string(token.substr(0, 6)) + ":lock_held=" + (server::state_lock_held() ? "1" : "0") +
            ":layout=" + (layout ? "1" : "0"));
  if (!topology.is_object()) return std::nullopt;
  if (refuse_computer) return support::fail(*refuse_computer);
  return support::ok();
}

void RecordingSessionServices::hold_dispatch() {
  std::lock_guard l(mutex_);
  held_ = true;
}

void RecordingSessionServices::release_dispatch() {
  std::lock_guard l(mutex_);
  held_ = false;
}

// ---- RecordingFeature ----------------------------------------------------------------------

void RecordingFeature::on_token_released(const server::CompanionState&, std::string_view token,
                                         server::ReleaseReason reason) {
  log_->add("release:" + std::string(token.substr(0, 6)) + ":" + std::string(server::release_reason_name(reason)));
}

bool RecordingFeature::on_media_packet(const server::RunContext&, std::string_view token, std::uint8_t kind,
                                       std::uint32_t, std::span<const std::uint8_t> payload, bool) {
  log_->add("media:" + std::string(token.substr(0, 6)) + ":" + std::to_string(kind) + ":" +
            std::to_string(payload.size()));
  return true;
}

bool RecordingFeature::is_pointer_message(std::string_view text) const { return pointer_rules && text.starts_with("ptr:"); }

bool RecordingFeature::same_pointer_route(std::string_view a, std::string_view b) const {
  return pointer_rules && a.size() >= 5 && b.size() >= 5 && a.substr(0, 5) == b.substr(0, 5);
}

// ---- CompanionServer -----------------------------------------------------------------------

CompanionServer::CompanionServer(std::function<void(server::RunOptions&, server::FeatureList&)> customise,
                                 std::function<void(server::CompanionState&, const std::shared_ptr<CallLog>&)> prepare,
                                 bool input_doubles)
    : rt_(std::make_unique<Runtime>(4)) {
  sessions_ = std::make_shared<RecordingSessionServices>(calls_);
  recorder_ = std::make_shared<RecordingFeature>(calls_);
  server::RunOptions options;
  options.sessions = sessions_;
  options.blocking = fixtures::test_blocking_pool();
  // The input features without workers unless asked for doubles: their rows and their
  // release run either way.
  gamepad::Starter gamepad_worker;
  if (input_doubles)
    gamepad_worker = [calls = calls_]() -> support::Result<gamepad::GamepadInputHandle> {
      return std::make_shared<FakeGamepad>(calls);
    };
  server::FeatureList features{gamepad::feature(gamepad_worker),
                               trackpad::feature([input_doubles, calls = calls_]() -> support::Result<trackpad::TrackpadInputHandle> {
                                 if (!input_doubles) return trackpad::TrackpadInputHandle();
                                 return std::make_shared<FakeTrackpad>(calls);
                               }),
                               recorder_};
  if (customise) customise(options, features);
  auto admin = server::PairingAdmin::create(features);
  if (!admin) throw std::runtime_error(admin.error());
  admin_ = *admin;
  if (prepare) prepare(admin_->state, calls_);

  // A port whose P+3 happens to be taken makes the run fail at once; try again on another.
  for (int attempt = 0; attempt < 5; ++attempt) {

    auto ready = std::make_shared<std::promise<std::uint16_t>>();
    auto ready_future = ready->get_future();
    done_ = std::make_shared<std::promise<support::Status>>();
    done_future_ = done_->get_future();
    auto& done_future = done_future_;
    stop_ = std::make_shared<asio::cancellation_signal>();
    strand_.emplace(asio::make_strand(rt_->io()));
    auto listening = std::make_shared<std::uint16_t>(0);
    std::function<void()> on_ready = [ready, listening] { ready->set_value(*listening); };
    auto done = done_;
    // The listener of port 0 tells its real P through the run's port plan.
    server::RunOptions run_options = options;
    run_options.on_ports = [listening](const server::PortPlan& ports) { *listening = ports.http; };
    asio::co_spawn(*strand_, server::run_with_ready(*admin_, *server::PortPlan::listen("127.0.0.1", 0), on_ready, run_options),
                   asio::bind_cancellation_slot(stop_->slot(), [done](std::exception_ptr e, support::Status st) {
                     if (e) st = support::fail("run threw");
                     done->set_value(st);
                   }));
    while (true) {
      if (ready_future.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
        port_ = ready_future.get();
        return;
      }
      if (done_future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    }
    auto st = done_future.get();
    if (st || st.error() != "Address already in use") throw std::runtime_error("run failed: " + (st ? "" : st.error()));
  }
  throw std::runtime_error("no free port pair found");
}

CompanionServer::~CompanionServer() {
  asio::post(*strand_, [stop = stop_] { stop->emit(asio::cancellation_type::terminal); });
  if (done_future_.valid() && done_future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    auto st = done_future_.get();
    EXPECT_TRUE(st) << "the run ended with: " << st.error();
  } else {
    ADD_FAILURE() << "the run did not end when cancelled";
  }
  // The signal and strand refer to the runtime's services: they go first.
  stop_.reset();
  strand_.reset();
  rt_.reset();
}

std::string CompanionServer::pair_device(const std::string& name, const std::string& platform) {
  std::string token = support::new_token();
  auto model = admin_->state.lock_model();
  server::Device d;
  d.id = support::uuid_v4();
  d.name = name;
  d.platform = platform;
  d.paired_at = server::iso_from_now(0);
  model->devices_by_token[token] = d;
  model->sync_devices();
  return token;
}

std::optional<server::Device> CompanionServer::device(const std::string& token) {
  auto model = admin_->state.lock_model();
  auto it = model->devices_by_token.find(token);
  if (it == model->devices_by_token.end()) return std::nullopt;
  return it->second;
}

bool CompanionServer::wait_connected(const std::string& token, bool connected) {
  for (int i = 0; i < 1000; ++i) {
    auto d = device(token);
    if (d && d->is_connected.value_or(false) == connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

nlohmann::json parse(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j;
}

}  // namespace harness
