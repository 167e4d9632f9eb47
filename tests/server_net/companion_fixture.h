// A companion server brought up by the real start-up routine on 127.0.0.1 with a chosen port,
// its state in a temporary configuration directory, and recording doubles for the services
// of other modules.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/common.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/state.h"
#include "server_net/call_log.h"
#include "server_net/harness.h"
#include "server_net/runtime.h"
#include "server_net/ws_session.h"

namespace harness {

// Records every call; answers as configured.
class RecordingSessionServices : public server::SessionServices {
 public:
  explicit RecordingSessionServices(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  boost::asio::awaitable<void> handle_client_message(const server::RunContext& ctx, std::string token,
                                                     std::string text) override;
  std::chrono::milliseconds fast_lane_reoffer_interval() override { return reoffer_interval; }
  std::optional<support::Status> register_inbound_computer(computer_control::ComputerConnections& connections,
                                                           std::string_view computer_id, std::string_view computer_name,
                                                           std::string_view token, std::uint64_t connection_id,
                                                           const nlohmann::json& topology,
                                                           const nlohmann::json* layout) override;

  // Configuration.
  std::chrono::milliseconds reoffer_interval{std::chrono::seconds(1500)};
  std::optional<std::string> refuse_computer;  // the refusal register_inbound_computer gives
  // While set, the dispatcher waits for release_dispatch() before handling a message.
  void hold_dispatch();
  void release_dispatch();

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  bool held_ = false;
};

// A feature of the server under test that records what reaches it: "release:<token 6>:<reason>"
// and "media:<token 6>:<kind>:<bytes>", and, when `pointer_rules` is set, takes "ptr:" texts
// for pointer messages of the route named by their next letter.
class RecordingFeature : public server::Feature {
 public:
  explicit RecordingFeature(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::string_view name() const override { return "recording"; }
  void on_token_released(const server::CompanionState& state, std::string_view token,
                         server::ReleaseReason reason) override;
  bool on_media_packet(const server::RunContext& ctx, std::string_view token, std::uint8_t kind,
                       std::uint32_t sequence, std::span<const std::uint8_t> payload, bool via_cable) override;
  bool is_pointer_message(std::string_view text) const override;
  bool same_pointer_route(std::string_view a, std::string_view b) const override;

  bool pointer_rules = false;

 private:
  std::shared_ptr<CallLog> log_;
};

// The companion server under test.
class CompanionServer {
 public:
  // The server runs the game controller's and the trackpad's features (without workers, or
  // over FakeGamepad and FakeTrackpad noting their calls when `input_doubles`) and a
  // RecordingFeature. `customise` may change the run's options and the feature list,
  // `prepare` the state before the run starts; the run works on a copy of the state taken
  // then.
  explicit CompanionServer(
      std::function<void(server::RunOptions&, server::FeatureList&)> customise = {},
      std::function<void(server::CompanionState&, const std::shared_ptr<CallLog>&)> prepare = {},
      bool input_doubles = false);
  ~CompanionServer();

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return static_cast<std::uint16_t>(port_ + 3); }
  const std::string& fingerprint() const { return *admin_->state.transport_identity.fingerprint; }
  server::CompanionState& state() { return admin_->state; }
  const std::shared_ptr<CallLog>& calls() const { return calls_; }
  RecordingSessionServices& sessions() { return *sessions_; }
  RecordingFeature& recorder() { return *recorder_; }
  Runtime& runtime() { return *rt_; }
  fixtures::LogCapture& logs() { return logs_; }

  // Pairs a device directly in the model; returns its token.
  std::string pair_device(const std::string& name, const std::string& platform);
  std::optional<server::Device> device(const std::string& token);
  // Waits (up to 10 s) until the device's isConnected is `connected`.
  bool wait_connected(const std::string& token, bool connected);

 private:
  fixtures::LogCapture logs_;
  fixtures::TempConfigDir config_;
  std::unique_ptr<Runtime> rt_;
  std::optional<server::PairingAdmin> admin_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<RecordingSessionServices> sessions_;
  std::shared_ptr<RecordingFeature> recorder_;
  std::uint16_t port_ = 0;
  std::shared_ptr<boost::asio::cancellation_signal> stop_;
  std::shared_ptr<std::promise<support::Status>> done_;
  std::future<support::Status> done_future_;
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand_;
};

// A text message as the server writes it, parsed.
nlohmann::json parse(const std::string& text);

}  // namespace harness
