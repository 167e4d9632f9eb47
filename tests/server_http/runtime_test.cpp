// The start-up routine with recording doubles for the services of modules not built yet:
// the start order, the addresses each lane is given, the failure paths, the exit sequence and
// the desktop mode's start-up record.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server_http/companion_fixture.h"
#include "server_net/runtime.h"
#include "server_net/runtime_wiring.h"
#include "server/config.h"
#include "support/random.h"
#include "transport_security/fast_lane.h"

namespace {

namespace asio = boost::asio;
using harness::CallLog;

// A task that records its start and its cancellation.
asio::awaitable<void> idle_task(std::shared_ptr<CallLog> log, std::string name) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    log->add(name + " cancelled");
    throw;
  }
}

asio::awaitable<support::Status> idle_lane(std::shared_ptr<CallLog> log, std::string name) {
  co_await idle_task(log, name);
  co_return support::ok();
}

asio::awaitable<support::Status> failing_lane(std::string why) { co_return support::fail(why); }

// Services whose every step records itself.
server::RuntimeServices recording(std::shared_ptr<CallLog> log) {
  server::RuntimeServices s = server::base_runtime_services();
  s.once = std::make_shared<server::ProcessStarts>();
  s.start_cable_transport = [log](const server::CompanionState&, const boost::asio::any_io_executor&) { log->add("cable"); };
  s.start_obs = [log](const server::CompanionState&) { log->add("obs"); };
  s.advertise_discovery_service = [log](const server::CompanionState&) -> server::Holder {
    log->add("dns");
    struct Responder {
      explicit Responder(std::shared_ptr<CallLog> l) : log(std::move(l)) {}
      std::shared_ptr<CallLog> log;
      ~Responder() { log->add("dns dropped"); }
    };
    return std::make_shared<Responder>(log);
  };
  s.start_speaker_worker = [log](const server::CompanionState&, std::shared_ptr<std::atomic<bool>> flag) {
    log->add(std::string("speaker flag=") + (flag->load() ? "1" : "0"));
    // Keep the flag to report it when the run ends.
    static std::shared_ptr<std::atomic<bool>> kept;
    kept = flag;
    return support::ok();
  };
  s.wake_speaker_signal = [log] { log->add("speaker woken"); };
  s.poll_now_playing = [log](server::CompanionState) {
    log->add("now-playing");
    return idle_task(log, "now-playing");
  };
  s.watch_output_volume = [log](server::CompanionState) {
    log->add("volume");
    return idle_task(log, "volume");
  };
  s.poll_system_metrics = [log](server::CompanionState) {
    log->add("metrics");
    return idle_task(log, "metrics");
  };
  s.run_trackpad_udp = [log](server::CompanionState, std::string addr) {
    log->add("trackpad-udp " + addr);
    return idle_lane(log, "trackpad-udp");
  };
  s.run_secure_trackpad_udp = [log](server::CompanionState, std::string addr) {
    log->add("secure-udp " + addr);
    return idle_lane(log, "secure-udp");
  };
  s.run_lan_discovery = [log](server::CompanionState, std::string addr) {
    log->add("discovery " + addr);
    return idle_lane(log, "discovery");
  };
  s.base_routes = [](const server::CompanionState&) {
    server::BaseRoutes r;
    r.service_descriptor = server::sync_handler([](server::HttpRequest& req) {
      return server::HttpResponse::text(200, req.tls ? "tls" : "plain");
    });
    return r;
  };
  s.computer_revoke_self = [](const server::CompanionState&) {
    return server::sync_handler([](server::HttpRequest&) { return server::HttpResponse::bare(204); });
  };
  return s;
}

// One run of the routine on a runtime, cancellable from the test.
class RoutineRun {
 public:
  RoutineRun(harness::Runtime& rt, server::PairingAdmin admin, std::string addr, server::RuntimeServices services,
      std::shared_ptr<CallLog> log)
      : strand_(asio::make_strand(rt.io())), stop_(std::make_shared<asio::cancellation_signal>()) {
    auto done = std::make_shared<std::promise<support::Status>>();
    done_ = done->get_future();
    std::function<void()> on_ready = [log] { log->add("ready"); };
    asio::co_spawn(strand_, server::run_with_ready(std::move(admin), std::move(addr), on_ready, std::move(services)),
                   asio::bind_cancellation_slot(stop_->slot(), [done](std::exception_ptr e, support::Status st) {
                     done->set_value(e ? support::fail("threw") : st);
                   }));
  }
  // The result, when the run ended within 10 s.
  std::optional<support::Status> result() {
    if (done_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    if (!value_) value_ = done_.get();
    return value_;
  }
  void stop() {
    asio::post(strand_, [stop = stop_] { stop->emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<asio::cancellation_signal> stop_;
  std::future<support::Status> done_;
  std::optional<support::Status> value_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = server::PairingAdmin::create();
    ASSERT_TRUE(a) << a.error();
    admin_ = *a;
  }
  // A port that can be bound on 127.0.0.1 right now (probe), or 0 when none was found.
  static std::uint16_t free_port_with_neighbours(unsigned count) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      asio::io_context io;
      asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
      auto p = a.local_endpoint().port();
      a.close();
      if (p + count > 65535) continue;
      bool free = true;
      for (unsigned i = 0; i <= count && free; ++i) {
        boost::system::error_code ec;
        asio::ip::tcp::acceptor b(io);
        b.open(asio::ip::tcp::v4(), ec);
        b.set_option(asio::socket_base::reuse_address(true), ec);
        b.bind({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(p + i)}, ec);
        free = !ec;
      }
      if (free) return p;
    }
    return 0;
  }
  static bool port_free(std::uint16_t p) {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor b(io);
    b.open(asio::ip::tcp::v4(), ec);
    b.set_option(asio::socket_base::reuse_address(true), ec);
    b.bind({asio::ip::make_address("127.0.0.1"), p}, ec);
    return !ec;
  }

  fixtures::TempConfigDir config_;
  fixtures::LogCapture logs_;
  std::optional<server::PairingAdmin> admin_;
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
};

TEST_F(RuntimeTest, StartsEverythingInOrderThenServesBothListeners) {
  harness::Runtime rt(4);
  auto port = free_port_with_neighbours(3);
  ASSERT_NE(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  RoutineRun run(rt, *admin_, addr, recording(log_), log_);
  ASSERT_TRUE(log_->wait_contains("ready")) << (run.result() ? run.result()->error() : "");
  const std::string p1 = std::to_string(port + 1), p2 = std::to_string(port + 2), p4 = std::to_string(port + 4);
  auto calls = log_->snapshot();
  std::vector<std::string> starts(calls.begin(), std::find(calls.begin(), calls.end(), "ready") + 1);
  EXPECT_EQ(starts, (std::vector<std::string>{"cable", "obs", "speaker flag=1", "now-playing", "volume", "metrics",
                                               "trackpad-udp 127.0.0.1:" + p1, "secure-udp 127.0.0.1:" + p4,
                                               "discovery 127.0.0.1:" + p2, "ready"}))
      << "no DNS advertisement on loopback";
  EXPECT_EQ(server::serving_port(), port);

  auto plain = harness::send(port, {.target = "/", .headers = {{"Host", "127.0.0.1"}}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "plain");
  auto secure = harness::send_tls(port + 3, *admin_->state.transport_identity.fingerprint,
                                  {.target = "/", .headers = {{"Host", "127.0.0.1"}}});
  EXPECT_EQ(secure.status, 200) << secure.error;
  EXPECT_EQ(secure.body, "tls");
  // Self-revocation exists on the TLS listener only, outside the policy.
  EXPECT_EQ(harness::send_tls(port + 3, *admin_->state.transport_identity.fingerprint,
                              {.method = "POST", .target = "/computer/revoke-self", .headers = {{"Host", "evil.example"}}})
                .status,
            204);
  EXPECT_EQ(harness::send(port, {.method = "POST", .target = "/computer/revoke-self", .headers = {{"Host", "127.0.0.1"}}})
                .status,
            404);
  EXPECT_EQ(harness::send(port, {.target = "/pair", .headers = {{"Host", "127.0.0.1"}}}).status, 404)
      << "a route whose handler is not built is left out";

  // The exit sequence: the run's tasks are cancelled, the speaker is told to stop, both
  // listeners close.
  run.stop();
  auto result = run.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();
  for (const char* task : {"now-playing cancelled", "volume cancelled", "metrics cancelled", "trackpad-udp cancelled",
                           "secure-udp cancelled", "discovery cancelled", "speaker woken"})
    EXPECT_TRUE(log_->wait_contains(task)) << task;
  EXPECT_FALSE(server::serving_port());
  for (int i = 0; i < 200 && !(port_free(port) && port_free(port + 3)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(port_free(port)) << "plain listener closed";
  EXPECT_TRUE(port_free(port + 3)) << "TLS listener closed";
}

TEST_F(RuntimeTest, PortTakenFailsAtOnceAndStartsNothing) {
  harness::Runtime rt;
  asio::ip::tcp::acceptor taken(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = taken.local_endpoint().port();
  RoutineRun run(rt, *admin_, "127.0.0.1:" + std::to_string(port), recording(log_), log_);
  auto result = run.result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "Address already in use");
  EXPECT_TRUE(log_->snapshot().empty());
}

TEST_F(RuntimeTest, PortsNearTheTopFailWithTheirSentences) {
  harness::Runtime rt;
  struct Case {
    std::uint16_t port;
    const char* error;
  };
  for (const Case c : {Case{65532, "invalid trackpad port"}, Case{65533, "invalid secure companion port"},
                       Case{65535, "invalid secure companion port"}}) {
    if (!port_free(c.port) || (c.port == 65532 && !port_free(65535))) {
      ADD_FAILURE() << "port " << c.port << " is taken here; cannot check it";
      continue;
    }
    auto log = std::make_shared<CallLog>();
    RoutineRun run(rt, *admin_, "127.0.0.1:" + std::to_string(c.port), recording(log), log);
    auto result = run.result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result) << c.port;
    EXPECT_EQ(result->error(), c.error) << c.port;
    EXPECT_TRUE(log->snapshot().empty()) << c.port << ": nothing of the later steps started";
  }
}

TEST_F(RuntimeTest, SpeakerThreadFailureLeavesCableAndObsAndDropsTheDnsHandle) {
  harness::Runtime rt;
  if (!port_free(4177) || !port_free(4180)) GTEST_SKIP() << "4177 or 4180 is taken in this network namespace";
  auto services = recording(log_);
  services.start_speaker_worker = [](const server::CompanionState&, std::shared_ptr<std::atomic<bool>>) {
    return support::fail("Resource temporarily unavailable");
  };
  // 0.0.0.0 is no loopback address, and 4177 is the default port: the service is advertised.
  RoutineRun run(rt, *admin_, "0.0.0.0:4177", services, log_);
  auto result = run.result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "Resource temporarily unavailable");
  EXPECT_EQ(log_->snapshot(), (std::vector<std::string>{"cable", "obs", "dns", "speaker woken", "dns dropped"}));

  // A second run with the same services starts the cable transport and OBS client no more.
  auto log2 = std::make_shared<CallLog>();
  services.start_cable_transport = [log2](const server::CompanionState&, const boost::asio::any_io_executor&) { log2->add("cable"); };
  services.start_obs = [log2](const server::CompanionState&) { log2->add("obs"); };
  RoutineRun again(rt, *admin_, "0.0.0.0:4177", services, log2);
  ASSERT_TRUE(again.result());
  EXPECT_TRUE(log2->snapshot().empty());
}

TEST_F(RuntimeTest, FailingLanesLogAndTheRunGoesOn) {
  harness::Runtime rt(4);
  auto services = recording(log_);
  services.run_trackpad_udp = [](server::CompanionState, std::string) { return failing_lane("Address already in use"); };
  services.run_secure_trackpad_udp = [](server::CompanionState, std::string) { return failing_lane("bad key"); };
  auto attempts = std::make_shared<std::atomic<int>>(0);
  services.discovery_retry_delay = std::chrono::milliseconds(20);
  services.run_lan_discovery = [attempts, log = log_](server::CompanionState, std::string) {
    if (++*attempts <= 2) return failing_lane("Address already in use");
    return idle_lane(log, "discovery");
  };
  auto port = free_port_with_neighbours(3);
  ASSERT_NE(port, 0);
  RoutineRun run(rt, *admin_, "127.0.0.1:" + std::to_string(port), services, log_);
  ASSERT_TRUE(log_->wait_contains("ready"));
  for (int i = 0; i < 500 && *attempts < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*attempts, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto lines = logs_.lines();
  auto count = [&](const std::string& l) { return std::count(lines.begin(), lines.end(), l); };
  EXPECT_EQ(count("[brisquell] trackpad UDP listener failed: Address already in use"), 1);
  EXPECT_EQ(count("[brisquell] encrypted trackpad UDP listener failed: bad key"), 1);
  EXPECT_EQ(count("[brisquell] LAN discovery listener failed: Address already in use; retrying in 1 second"), 2);
  EXPECT_EQ(harness::send(port, {.target = "/", .headers = {{"Host", "127.0.0.1"}}}).status, 200) << "still serving";
  run.stop();
  ASSERT_TRUE(run.result());
}

TEST(RuntimeAddresses, LanesTakeTheirPortsFromTheAddressText) {
  EXPECT_EQ(server::trackpad_udp_addr("0.0.0.0:4177"), "0.0.0.0:4178");
  EXPECT_EQ(server::lan_discovery_addr("0.0.0.0:4177"), "0.0.0.0:4179");
  EXPECT_EQ(server::trackpad_udp_addr("[::]:5000"), "[::]:5001");
  EXPECT_EQ(server::trackpad_udp_addr("127.0.0.1:0"), "127.0.0.1:1");
  EXPECT_EQ(server::lan_discovery_addr("127.0.0.1:0"), "127.0.0.1:2");
  EXPECT_EQ(server::trackpad_udp_addr("0.0.0.0:65535"), "0.0.0.0:65535");
  EXPECT_EQ(server::lan_discovery_addr("0.0.0.0:65534"), "0.0.0.0:65535");
  EXPECT_EQ(server::trackpad_udp_addr("no address"), "0.0.0.0:4178");
  EXPECT_EQ(server::lan_discovery_addr("localhost:4177"), "0.0.0.0:4179");
}

TEST(BaseRouter, TableWithLimitsAndReaders) {
  server::BaseRoutes r;
  auto ok = server::sync_handler([](server::HttpRequest&) { return server::HttpResponse::bare(204); });
  r.service_descriptor = r.connection_endpoints = r.pair = r.confirm_pairing = r.device_status = r.trackpad_input = r.asset =
      r.blackberry_asset = r.web_placeholder = ok;
  auto router = server::base_router(r);
  auto decide = [&](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
    server::HttpRequest req;
    req.method = method;
    req.target = target;
    req.headers.add("Host", "192.168.1.20:4177");
    for (auto& [n, v] : headers) req.headers.add(n, v);
    server::split_target(req);
    return router.prepare(req);
  };
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  EXPECT_EQ(decide("POST", "/pair/confirm", {json}).body_limit, 2097152u);
  EXPECT_EQ(decide("POST", "/trackpad/input", {json}).body_limit, 16384u);
  EXPECT_EQ(decide("POST", "/trackpad/input", {}).refusal->status, 415);
  EXPECT_EQ(decide("POST", "/pair/confirm", {}).refusal->status, 415);
  EXPECT_EQ(decide("POST", "/trackpad/input", {json, {"Content-Length", "16385"}}).refusal->status, 413);
  for (const char* t : {"/device/status", "/assets/a", "/assets/a/blackberry", "/trackpad/input"}) {
    auto d = decide(std::string(t) == "/trackpad/input" ? "POST" : "GET", std::string(t) + "?token=a&token=b", {json});
    ASSERT_TRUE(d.refusal) << t;
    EXPECT_EQ(d.refusal->status, 400) << t << " reads the token query";
  }
  for (const char* t : {"/", "/connection/endpoints", "/pair", "/web"})
    EXPECT_TRUE(decide("GET", std::string(t) + "?token=a&token=b", {}).route) << t << " reads no query";
  auto public_host = [&](const char* t) {
    server::HttpRequest req;
    req.method = "GET";
    req.target = t;
    req.headers.add("Host", "203.0.113.7");
    server::split_target(req);
    return router.prepare(req);
  };
  for (const char* t : {"/", "/connection/endpoints", "/pair", "/device/status", "/assets/a", "/assets/a/blackberry", "/web",
                        "/nowhere"})
    EXPECT_EQ(public_host(t).refusal->status, 403) << t;
}

// ---- The desktop mode's start-up record --------------------------------------------------

TEST_F(RuntimeTest, CompanionRuntimeStartsOnceAtATime) {
  harness::Runtime rt(4);
  server::CompanionRuntime runtime;
  auto port = free_port_with_neighbours(3);
  ASSERT_NE(port, 0);
  runtime.set_address("127.0.0.1:" + std::to_string(port));
  auto gate = std::make_shared<std::promise<void>>();
  auto gate_future = gate->get_future().share();
  auto builds = std::make_shared<std::atomic<int>>(0);
  auto services = recording(log_);
  services.tls_context = [gate_future, builds](const server::CompanionState& s) {
    ++*builds;
    gate_future.wait();  // the run stays in "starting" until the test lets it go on
    return s.transport_identity.tls_context();
  };
  runtime.set_services(services);
  EXPECT_FALSE(runtime.started());
  runtime.start(rt.io(), *admin_);
  EXPECT_TRUE(runtime.started());
  EXPECT_FALSE(runtime.ready());
  runtime.start(rt.io(), *admin_);  // starting: ignored
  gate->set_value();
  for (int i = 0; i < 1000 && !runtime.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(runtime.ready());
  runtime.start(rt.io(), *admin_);  // serving: ignored
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(*builds, 1);
  EXPECT_FALSE(runtime.startup_error());
}

TEST_F(RuntimeTest, CompanionRuntimeKeepsTheErrorOfAFailedRun) {
  harness::Runtime rt;
  asio::ip::tcp::acceptor taken(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  server::CompanionRuntime runtime;
  runtime.set_address("127.0.0.1:" + std::to_string(taken.local_endpoint().port()));
  runtime.set_services(recording(log_));
  runtime.start(rt.io(), *admin_);
  for (int i = 0; i < 1000 && (runtime.started() || !runtime.startup_error()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runtime.startup_error(), "Address already in use");
  EXPECT_FALSE(runtime.started());
  EXPECT_FALSE(runtime.ready());
  EXPECT_TRUE(logs_.contains("failed to run Orbalune companion server: Address already in use"));
  EXPECT_TRUE(log_->snapshot().empty()) << "nothing of the later steps started";

  // The next start clears the text, and a free port lets it serve.
  taken.close();
  runtime.start(rt.io(), *admin_);
  EXPECT_FALSE(runtime.startup_error());
  for (int i = 0; i < 1000 && !runtime.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(runtime.ready());
}

}  // namespace

namespace {

// This build's own services behind the routine: the real pairing and endpoint routes, the
// fast-lane offer on TLS sessions (with the port of the running listener), the lanes bound.
TEST_F(RuntimeTest, ThisBuildsServicesBehindTheRoutine) {
  harness::Runtime rt(4);
  server::CompanionRuntime runtime;
  auto port = free_port_with_neighbours(4);
  ASSERT_NE(port, 0);
  runtime.set_address("127.0.0.1:" + std::to_string(port));
  runtime.start(rt.io(), *admin_);
  for (int i = 0; i < 1000 && !runtime.ready() && !runtime.startup_error(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(runtime.ready()) << runtime.startup_error().value_or("");

  auto root = harness::send(port, {.target = "/", .headers = {{"Host", "127.0.0.1:" + std::to_string(port)}}});
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.headers["content-type"], "application/json");
  auto closed = harness::send(port, {.target = "/pair", .headers = {{"Host", "127.0.0.1"}}});
  EXPECT_EQ(closed.status, 423);
  EXPECT_EQ(nlohmann::json::parse(closed.body)["error"], "pairing_closed");
  EXPECT_EQ(harness::send(port, {.target = "/pair", .headers = {{"Host", "203.0.113.7"}}}).status, 403);
  EXPECT_EQ(harness::send(port, {.target = "/device/status", .headers = {{"Host", "127.0.0.1"}}}).status, 401);

  std::string token = support::new_token();
  {
    auto model = admin_->state.lock_model();
    server::Device d;
    d.id = "phone-1";
    d.name = "Phone";
    d.platform = "ios";
    d.paired_at = server::iso_from_now(0);
    model->devices_by_token[token] = d;
    model->sync_devices();
  }
  harness::WsClient c(port + 3, {.target = "/ws?token=" + token, .tls_fingerprint = *admin_->state.transport_identity.fingerprint});
  ASSERT_TRUE(c.connected()) << c.error();
  auto snapshot = c.read();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(nlohmann::json::parse(snapshot->data)["type"], "state.snapshot");
  auto ready = c.read();
  ASSERT_TRUE(ready);
  auto offer = nlohmann::json::parse(ready->data);
  EXPECT_EQ(offer["type"], "transport.ready");
  EXPECT_EQ(offer["reliable"], "wss-pinned");
  EXPECT_EQ(offer["fastLane"]["port"], port + 4) << "the offer names the lane the run really has";
  EXPECT_EQ(admin_->state.fast_lanes->session_count(), 1u);
  c.close(1000, "done");
  for (int i = 0; i < 500 && admin_->state.fast_lanes->session_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(admin_->state.fast_lanes->session_count(), 0u) << "the session's offers are revoked at its end";
}

}  // namespace
