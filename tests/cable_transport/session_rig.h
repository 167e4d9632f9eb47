// A cable session under test: the real session on a two-thread runtime, a test "phone" that
// writes payloads into its incoming channel and reads what it sends, and recording services
// that pass to the program's own (dispatcher, registry, fast lane) unless told otherwise.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cable_transport/cable_session.h"
#include "clipboard/clipboard_bridge.h"
#include "fixtures/common.h"
#include "server/records.h"
#include "server/state.h"
#include "support/json.h"
#include "support/random.h"

namespace cable_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Services that record what the session asks and, unless a switch says otherwise, hand on to
// the program's own.
class RecordingServices : public cable_transport::CableServices {
 public:
  asio::awaitable<void> handle_client_message(const server::CompanionState& state, std::string_view token,
                                              std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      dispatched_.emplace_back(text);
    }
    if (real_dispatcher) co_await CableServices::handle_client_message(state, token, text);
  }
  void end_input_session(const server::CompanionState& state, std::string_view token) override {
    add("end_input_session");
    CableServices::end_input_session(state, token);
  }
  void handle_touch_input(const server::CompanionState&, std::string_view, const support::json& message) override {
    add("touch " + support::dump_compact(message));
  }
  support::json cable_fast_lane_offer(const server::CompanionState& state, std::string_view token,
                                      std::string_view connection_id) override {
    add("offer " + std::string(connection_id));
    return CableServices::cable_fast_lane_offer(state, token, connection_id);
  }
  void revoke_fast_lane_connection(const server::CompanionState& state, std::string_view connection_id) override {
    add("revoke " + std::string(connection_id));
    CableServices::revoke_fast_lane_connection(state, connection_id);
  }
  void publish_camera_video(std::string_view, std::span<const std::uint8_t> access_unit) override {
    add("camera " + std::string(access_unit.begin(), access_unit.end()));
  }
  bool is_camera_source(std::string_view) override { return camera_source; }
  bool take_camera_recovery_request() override { return camera_recovery; }
  void enqueue_microphone(std::string_view, std::span<const std::uint8_t> payload, std::uint32_t sequence) override {
    add("microphone " + std::string(payload.begin(), payload.end()) + " " + std::to_string(sequence));
  }
  void stop_camera_audio(std::string_view) override { add("stop_camera_audio"); }

  std::vector<std::string> dispatched() const {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The first call that starts with `prefix`, if any.
  std::optional<std::string> call_starting(std::string_view prefix) const {
    for (auto& c : calls())
      if (c.starts_with(prefix)) return c;
    return std::nullopt;
  }

  std::atomic<bool> real_dispatcher{true};
  std::atomic<bool> camera_source{false};
  std::atomic<bool> camera_recovery{false};

 private:
  void add(std::string c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> dispatched_;
  std::vector<std::string> calls_;
};

// A clipboard whose latest message the test sets.
class FixedClipboard final : public clipboard::ClipboardBridge {
 public:
  void set_enabled(bool) override {}
  bool enabled() const override { return true; }
  std::optional<std::string> latest_message() const override { return message; }
  support::Status apply_remote(std::string_view, std::string_view, std::string_view) override { return support::ok(); }
  std::optional<std::string> message;
};

// Short clock rules, so that waits of tens of seconds take a fraction of one.
inline cable_transport::CableSessionTimings fast_timings() {
  cable_transport::CableSessionTimings t;
  t.first_payload = 600ms;
  t.auth_wait = 1500ms;
  t.auth_retry = 100ms;
  t.tick = 200ms;
  t.stale_after = 10s;
  t.reoffer_after = 1500s;
  return t;
}

// Adds a paired device and returns its token.
inline std::string pair_device(const server::CompanionState& state, std::string platform = "android") {
  std::string token = support::new_token();
  server::Device d;
  d.id = support::uuid_v4();
  d.name = "Test Phone";
  d.platform = std::move(platform);
  d.paired_at = "2026-01-01T00:00:00.000Z";
  auto model = state.lock_model();
  model->devices_by_token[token] = d;
  model->sync_devices();
  return token;
}

inline std::string hello(std::optional<std::string> token, std::string extra = "") {
  support::json h = support::json::object();
  h["type"] = "client.hello";
  h["deviceName"] = "Pixel";
  if (token) h["token"] = *token;
  std::string s = support::dump_compact(h);
  if (!extra.empty()) s.insert(s.size() - 1, "," + extra);
  return s;
}

// The runtime: an io_context run by two threads, like the server's multi-threaded runtime.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// One session and its phone end.
class SessionRig {
 public:
  explicit SessionRig(std::string platform = "android", cable_transport::CableSessionTimings timings = fast_timings())
      : state(server::make_bare_state(support::new_token())),
        services(std::make_shared<RecordingServices>()),
        platform_(std::move(platform)),
        timings_(timings) {}

  ~SessionRig() {
    to_session_ = {};
    from_session_ = {};
    if (done_.valid()) done_.wait_for(5s);
  }

  void start() {
    auto [in_tx, in_rx] = cable_transport::payload_channel(cable_transport::kIncomingChannelCapacity);
    auto [out_tx, out_rx] = cable_transport::payload_channel(cable_transport::kIosOutgoingChannelCapacity);
    to_session_ = std::move(in_tx);
    from_session_ = std::move(out_rx);
    done_ = asio::co_spawn(runtime_.io(),
                           cable_transport::run_cable_session(state, std::move(in_rx), std::move(out_tx), platform_,
                                                              {services, timings_}),
                           asio::use_future);
  }

  // The phone's side.
  bool send(std::string_view payload) { return to_session_.blocking_send(bytes(payload)); }
  bool send_bytes(Bytes payload) { return to_session_.blocking_send(std::move(payload)); }
  // The link goes away (its reader stops feeding the session).
  void close_link() { to_session_ = {}; }

  // The next payload the session sent, within `timeout`; nullopt when none came or the
  // channel closed.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 2s) {
    auto r = from_session_.blocking_recv_for(timeout);
    if (r.status != cable_transport::PayloadReceiver::Status::value) return std::nullopt;
    return text(r.payload);
  }
  std::optional<Bytes> next_bytes(std::chrono::milliseconds timeout = 2s) {
    auto r = from_session_.blocking_recv_for(timeout);
    if (r.status != cable_transport::PayloadReceiver::Status::value) return std::nullopt;
    return std::move(r.payload);
  }
  // The "type" of the next payload ("" for one that is not a JSON object with a type).
  std::optional<std::string> next_type(std::chrono::milliseconds timeout = 2s) {
    auto t = next(timeout);
    if (!t) return std::nullopt;
    return type_of(*t);
  }
  // Skips keep-alives; the next payload that is something else.
  std::optional<std::string> next_not_keepalive(std::chrono::milliseconds timeout = 2s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto t = next(left);
      if (!t || type_of(*t) != "transport.keepalive") return t;
    }
  }
  static std::string type_of(const std::string& payload) {
    auto j = support::parse_json(payload);
    if (!j || !j->is_object() || !j->contains("type") || !(*j)["type"].is_string()) return "";
    return (*j)["type"].get<std::string>();
  }

  // True once the session task has finished (and released what it held).
  bool ended(std::chrono::milliseconds timeout = 3s) {
    return done_.valid() && done_.wait_for(timeout) == std::future_status::ready;
  }
  // True when the outgoing channel closed without anything more in it, within `timeout`.
  bool outgoing_closed(std::chrono::milliseconds timeout = 3s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto r = from_session_.blocking_recv_for(50ms);
      if (r.status == cable_transport::PayloadReceiver::Status::closed) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  // Pairs a device, starts the session, says hello with the device's token and drains the
  // admission payloads; returns the token.
  std::string admit_paired() {
    std::string token = pair_device(state);
    start();
    if (!send(hello(token))) ADD_FAILURE() << "the session did not take the hello";
    admission_types();
    return token;
  }

  // Drains the admission payloads of a paired session up to and including the first
  // keep-alive; returns their types in order.
  std::vector<std::string> admission_types(std::chrono::milliseconds timeout = 2s) {
    std::vector<std::string> types;
    while (auto t = next(timeout)) {
      types.push_back(type_of(*t));
      if (types.back() == "transport.keepalive") break;
    }
    return types;
  }

  fixtures::TempConfigDir config;
  server::CompanionState state;
  std::shared_ptr<RecordingServices> services;

 private:
  Runtime runtime_;
  std::string platform_;
  cable_transport::CableSessionTimings timings_;
  cable_transport::PayloadSender to_session_;
  cable_transport::PayloadReceiver from_session_;
  std::future<void> done_;
};

}  // namespace cable_test
