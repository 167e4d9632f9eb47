// A cable session under test: the real session on a two-thread runtime, a test "phone" that
// writes payloads into its incoming channel and reads what it sends, and the program's own
// dispatcher, registry and fast lane behind it. The features are recording ones: the program's
// trackpad, game controller and clipboard features over recording doubles, the recorded rows of
// the second screen, camera and linked computers ("modules"), and the rig's own feature
// ("rig": rows "device.heartbeat", "media.control" and "keyboard.event", and it takes media
// packets). Everything they see lands in one call log, in order.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cable_transport/cable_session.h"
#include "clipboard/clipboard_bridge.h"
#include "virtual_display/second_screen.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/records.h"
#include "server/state.h"
#include "support/json.h"
#include "support/random.h"

namespace cable_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The upper bound of every wait for something that must happen.
inline constexpr std::chrono::seconds kEventually{10};

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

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

inline std::string type_of(const std::string& payload) {
  auto j = support::parse_json(payload);
  if (!j || !j->is_object() || !j->contains("type") || !(*j)["type"].is_string()) return "";
  return (*j)["type"].get<std::string>();
}

// The runtime: an io_context run by two threads, like the server's multi-threaded runtime.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Stops the threads, then the io_context destroys what is still suspended on it.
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

// The program's features as the rig runs them, attached to a state bundle.
struct RigFeatures {
  fixtures::DispatchFeatureSet set;
  std::shared_ptr<fixtures::RecordingFeature> rig = [this] {
    auto f = std::make_shared<fixtures::RecordingFeature>(set.log, "rig");
    for (const char* type : {"device.heartbeat", "media.control", "keyboard.event"}) f->row_types.emplace_back(type, "rig");
    f->takes_media = true;
    return f;
  }();

  void attach(server::CompanionState& state) {
    // The second screen over the recording displays, first: the recorded rows of the
    // other modules stand in for its display rows, its touches stay its own.
    auto list = set.features();
    list.insert(list.begin(), virtual_display::feature(set.displays));
    list.push_back(rig);
    attached = fixtures::attach_features(state, std::move(list));
  }
  server::AttachedFeatures attached;

  std::vector<std::string> calls() const { return set.log->entries(); }
  // How many calls are exactly `entry`.
  std::size_t count(std::string_view entry) const {
    auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), entry));
  }
  // The calls that start with `prefix`, in order.
  std::vector<std::string> calls_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
  // Waits until at least `n` calls start with `prefix`.
  bool wait_calls(std::string_view prefix, std::size_t n, std::chrono::milliseconds limit = kEventually) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (calls_starting(prefix).size() >= n) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  // What the features let go of for `token`, in order: the game controller's deactivation,
  // the trackpad stream's release, and the release lines of the recording features.
  std::vector<std::string> releases(const std::string& token) const {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      if (c == "gamepad.deactivate " + token || c == "trackpad.release " + token ||
          c.find(".release " + token + " ") != std::string::npos)
        out.push_back(c);
    }
    return out;
  }
};

// The phone's end of one cable session: its two channels and the session's task.
class CableLink {
 public:
  CableLink() = default;
  CableLink(const CableLink&) = delete;
  CableLink& operator=(const CableLink&) = delete;
  ~CableLink() { let_go(); }

  // Starts the session with `platform` on `io`.
  void start(asio::io_context& io, const server::RunContext& ctx, std::string platform,
             cable_transport::CableSessionTimings timings) {
    io_ = &io;
    auto [in_tx, in_rx] = cable_transport::payload_channel(cable_transport::kIncomingChannelCapacity);
    auto [out_tx, out_rx] = cable_transport::payload_channel(cable_transport::kIosOutgoingChannelCapacity);
    to_session_ = std::move(in_tx);
    from_session_ = std::move(out_rx);
    done_ = asio::co_spawn(io,
                           cable_transport::run_cable_session(ctx, std::move(in_rx), std::move(out_tx), std::move(platform),
                                                              {timings}),
                           asio::bind_cancellation_slot(cancel_.slot(), asio::use_future));
  }

  // The phone's side.
  bool send(std::string_view payload) { return to_session_.blocking_send(bytes(payload)); }
  bool send_bytes(Bytes payload) { return to_session_.blocking_send(std::move(payload)); }
  // The link goes away (its reader stops feeding the session).
  void close_link() { to_session_ = {}; }
  // The task that runs the session is cancelled (terminal), as a link that stops does.
  void cancel() {
    asio::post(*io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }

  // The next payload the session sent, within `timeout`; nullopt when none came or the
  // channel closed.
  std::optional<std::string> next(std::chrono::milliseconds timeout = kEventually) {
    auto r = from_session_.blocking_recv_for(timeout);
    if (r.status != cable_transport::PayloadReceiver::Status::value) return std::nullopt;
    return text(r.payload);
  }
  std::optional<Bytes> next_bytes(std::chrono::milliseconds timeout = kEventually) {
    auto r = from_session_.blocking_recv_for(timeout);
    if (r.status != cable_transport::PayloadReceiver::Status::value) return std::nullopt;
    return Bytes(r.payload.begin(), r.payload.end());
  }
  // The "type" of the next payload ("" for one that is not a JSON object with a type).
  std::optional<std::string> next_type(std::chrono::milliseconds timeout = kEventually) {
    auto t = next(timeout);
    if (!t) return std::nullopt;
    return type_of(*t);
  }
  // Skips keep-alives; the next payload that is something else.
  std::optional<std::string> next_not_keepalive(std::chrono::milliseconds timeout = kEventually) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto t = next(left);
      if (!t || type_of(*t) != "transport.keepalive") return t;
    }
  }
  // Skips everything up to and including the next payload of `type`; false when none came.
  bool skip_to(std::string_view type, std::chrono::milliseconds timeout = kEventually) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto t = next(left);
      if (!t) return false;
      if (type_of(*t) == type) return true;
    }
  }
  // Asks the session for an asset nobody has and waits for its answer. The session handles
  // payloads one at a time, in order, and sends this answer itself: once it is here, every
  // payload sent before the request has been handled, and whatever the session sends next it
  // sends after that.
  bool handled_so_far() {
    if (!send(R"({"type":"asset.request","assetId":"rig-marker"})")) return false;
    return skip_to("asset.response");
  }
  // Keep-alives the session sent after everything so far: its tick ran `n` times since.
  bool ticks(int n) {
    if (!handled_so_far()) return false;
    return keepalives(n);
  }
  // The next `n` keep-alives, whatever comes between.
  bool keepalives(int n) {
    for (int i = 0; i < n; ++i)
      if (!skip_to("transport.keepalive")) return false;
    return true;
  }
  // Takes whatever the session has sent so far, without waiting.
  void drain() {
    while (from_session_.try_recv().status == cable_transport::PayloadReceiver::Status::value) {
    }
  }

  // True once the session task has finished (and released what it held).
  bool ended(std::chrono::milliseconds timeout = kEventually) {
    return done_.valid() && done_.wait_for(timeout) == std::future_status::ready;
  }
  // True when the outgoing channel closed without anything more in it, within `timeout`.
  bool outgoing_closed(std::chrono::milliseconds timeout = kEventually) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto r = from_session_.blocking_recv_for(50ms);
      if (r.status == cable_transport::PayloadReceiver::Status::closed) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  // True when the session let go of its incoming receiver.
  bool incoming_closed() const { return to_session_.closed(); }

  // Drains the admission payloads of a paired session up to and including the first
  // keep-alive; returns their types in order.
  std::vector<std::string> admission_types(std::chrono::milliseconds timeout = kEventually) {
    std::vector<std::string> types;
    while (auto t = next(timeout)) {
      types.push_back(type_of(*t));
      if (types.back() == "transport.keepalive") break;
    }
    return types;
  }

  // Lets go of both channel ends and waits (bounded) for the session to end.
  void let_go() {
    to_session_ = {};
    from_session_ = {};
    if (done_.valid()) done_.wait_for(kEventually);
  }

 private:
  asio::io_context* io_ = nullptr;
  asio::cancellation_signal cancel_;
  cable_transport::PayloadSender to_session_;
  cable_transport::PayloadReceiver from_session_;
  std::future<void> done_;
};

// One session (and, when a test asks, more sessions) on a state bundle with the rig's
// features.
class SessionRig : public CableLink {
 public:
  explicit SessionRig(std::string platform = "android", cable_transport::CableSessionTimings timings = fast_timings())
      : state(server::make_bare_state(support::new_token())),
        runtime_(std::make_unique<Runtime>()),
        platform_(std::move(platform)),
        timings_(timings) {
    features.attach(state);
  }

  ~SessionRig() {
    let_go();
    for (auto& link : others_) link->let_go();
    runtime_.reset();
  }

  // The run the sessions belong to: the rig's state and ports, its runtime's executor and the
  // tests' blocking pool.
  server::RunContext run_context() const {
    server::RunContext ctx = fixtures::run_context(state, ports);
    if (runtime_) ctx.executor = runtime_->io().get_executor();
    return ctx;
  }

  void start() { CableLink::start(runtime_->io(), run_context(), platform_, timings_); }

  // Another session of the same run, with its own phone end.
  CableLink& start_another(std::string platform) {
    others_.push_back(std::make_unique<CableLink>());
    others_.back()->start(runtime_->io(), run_context(), std::move(platform), timings_);
    return *others_.back();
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

  // The runtime goes away with the sessions still suspended on it (as when the program's
  // runtime is dropped): their coroutines are destroyed without being resumed.
  void drop_runtime() { runtime_.reset(); }

  std::vector<std::string> calls() const { return features.calls(); }

  fixtures::TempConfigDir config;  // before the state: the model reads the configuration folder
  RigFeatures features;
  server::CompanionState state;
  server::PortPlan ports;

 private:
  std::unique_ptr<Runtime> runtime_;
  std::string platform_;
  cable_transport::CableSessionTimings timings_;
  std::vector<std::unique_ptr<CableLink>> others_;
};

}  // namespace cable_test
