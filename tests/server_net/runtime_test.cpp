// The start-up routine over recording features: the start order, the ports each feature is
// given, the failure paths and the exit sequence; the desktop mode's start-up record; and the
// program's own features behind it.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop_app/desktop_app.h"
#include "discovery/discovery.h"
#include "lanes/lanes.h"
#include "server/config.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_net/companion_fixture.h"
#include "server_net/router.h"
#include "server_net/runtime.h"
#include "server_routes/server_routes.h"
#include "support/random.h"
#include "transport_security/fast_lane.h"

namespace {

namespace asio = boost::asio;
using harness::CallLog;

// Where a run listens: 127.0.0.1 at P.
server::PortPlan loopback(std::uint16_t p) { return *server::PortPlan::listen("127.0.0.1", p); }

// A task that records its cancellation.
asio::awaitable<void> idle_task(std::shared_ptr<CallLog> log, std::string name) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    log->add(name + " cancelled");
    throw;
  }
}

// A feature that records its start with the ports it was given ("<name> <P>..<P+4>"), runs one
// task until the run ends and records when what it holds is dropped. When `failure` is set its
// start fails with that text.
class StepFeature : public server::Feature {
 public:
  StepFeature(std::shared_ptr<CallLog> log, std::string name, std::optional<std::string> failure = std::nullopt)
      : log_(std::move(log)), name_(std::move(name)), failure_(std::move(failure)) {}
  std::string_view name() const override { return name_; }
  support::Result<server::RunHold> start(const server::RunContext& ctx, server::RunTasks& tasks) override {
    const auto& p = ctx.ports;
    log_->add(name_ + " " + std::to_string(p.http) + "," + std::to_string(p.trackpad_udp) + "," +
              std::to_string(p.lan_discovery) + "," + std::to_string(p.secure) + "," + std::to_string(p.fast_lane) +
              (ctx.blocking && ctx.executor ? "" : " missing-context"));
    if (failure_) return support::fail(*failure_);
    tasks.spawn(idle_task(log_, name_), name_);
    struct Held {
      Held(std::shared_ptr<CallLog> l, std::string n) : log(std::move(l)), name(std::move(n)) {}
      std::shared_ptr<CallLog> log;
      std::string name;
      ~Held() { log->add(name + " dropped"); }
    };
    return server::RunHold(std::make_shared<Held>(log_, name_));
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::string name_;
  std::optional<std::string> failure_;
};

std::shared_ptr<server::Feature> step(std::shared_ptr<CallLog> log, std::string name,
                                      std::optional<std::string> failure = std::nullopt) {
  return std::make_shared<StepFeature>(std::move(log), std::move(name), std::move(failure));
}

// Serves "/" with the listener's name.
class DescriptorFeature : public server::Feature {
 public:
  std::string_view name() const override { return "descriptor"; }
  void add_routes(server::Router& router, server::Listener listener, const server::RunContext&) override {
    const bool tls = listener == server::Listener::tls;
    router.add({.method = "GET", .pattern = "/", .handler = server::sync_handler([tls](server::HttpRequest&) {
                  return server::HttpResponse::text(200, tls ? "tls" : "plain");
                })});
  }
};

// One run of the routine on a runtime, cancellable from the test.
class RoutineRun {
 public:
  RoutineRun(harness::Runtime& rt, server::PairingAdmin admin, server::PortPlan ports, server::RunOptions options,
             std::shared_ptr<CallLog> log)
      : strand_(asio::make_strand(rt.io())), stop_(std::make_shared<asio::cancellation_signal>()) {
    auto done = std::make_shared<std::promise<support::Status>>();
    done_ = done->get_future();
    std::function<void()> on_ready = [log] { log->add("ready"); };
    asio::co_spawn(strand_, server::run_with_ready(std::move(admin), std::move(ports), on_ready, std::move(options)),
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
    admin_ = admin_with({});
  }
  // A bundle whose features are `features`.
  static std::optional<server::PairingAdmin> admin_with(server::FeatureList features) {
    auto a = server::PairingAdmin::create(std::move(features));
    EXPECT_TRUE(a) << a.error();
    if (!a) return std::nullopt;
    return *a;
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

TEST_F(RuntimeTest, StartsTheFeaturesInOrderThenServesBothListeners) {
  harness::Runtime rt(4);
  admin_ = admin_with({step(log_, "first"), std::make_shared<DescriptorFeature>(), step(log_, "second"),
                       server::companion_pages_feature(), step(log_, "third")});
  ASSERT_TRUE(admin_);
  auto port = free_port_with_neighbours(3);
  ASSERT_NE(port, 0);
  server::RunOptions options;
  options.on_ports = [log = log_](const server::PortPlan& p) { log->add("ports " + p.host); };
  RoutineRun run(rt, *admin_, loopback(port), options, log_);
  ASSERT_TRUE(log_->wait_contains("ready")) << (run.result() ? run.result()->error() : "");
  std::string plan;
  for (unsigned i = 0; i <= 4; ++i) plan += (i ? "," : "") + std::to_string(port + i);
  EXPECT_EQ(log_->snapshot(), (std::vector<std::string>{"ports 127.0.0.1", "first " + plan, "second " + plan,
                                                         "third " + plan, "ready"}));

  auto plain = harness::send(port, {.target = "/", .headers = {{"Host", "127.0.0.1"}}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "plain");
  auto secure = harness::send_tls(port + 3, *admin_->state.transport_identity.fingerprint,
                                  {.target = "/", .headers = {{"Host", "127.0.0.1"}}});
  EXPECT_EQ(secure.status, 200) << secure.error;
  EXPECT_EQ(secure.body, "tls");
  // Self-revocation exists on the TLS listener only, outside the browser-access policy: an
  // unknown bearer is refused by the route itself, not by the policy.
  auto revoke = harness::send_tls(port + 3, *admin_->state.transport_identity.fingerprint,
                                  {.method = "POST", .target = "/computer/revoke-self", .headers = {{"Host", "evil.example"}}});
  EXPECT_EQ(revoke.status, 401) << revoke.body;
  EXPECT_EQ(harness::send(port, {.method = "POST", .target = "/computer/revoke-self", .headers = {{"Host", "127.0.0.1"}}})
                .status,
            404);
  EXPECT_EQ(harness::send(port, {.target = "/pair", .headers = {{"Host", "127.0.0.1"}}}).status, 404)
      << "only the routes of the listed features exist";

  // The exit sequence: the run's tasks are cancelled, what the features hold is dropped in
  // reverse order, both listeners close.
  run.stop();
  auto result = run.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();
  for (const char* task : {"first cancelled", "second cancelled", "third cancelled"})
    EXPECT_TRUE(log_->wait_contains(task)) << task;
  auto calls = log_->snapshot();
  std::vector<std::string> drops;
  for (const auto& c : calls)
    if (c.ends_with(" dropped")) drops.push_back(c);
  EXPECT_EQ(drops, (std::vector<std::string>{"third dropped", "second dropped", "first dropped"}));
  for (int i = 0; i < 200 && !(port_free(port) && port_free(port + 3)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(port_free(port)) << "plain listener closed";
  EXPECT_TRUE(port_free(port + 3)) << "TLS listener closed";
}

TEST_F(RuntimeTest, PortTakenFailsAtOnceAndStartsNothing) {
  harness::Runtime rt;
  admin_ = admin_with({step(log_, "first")});
  ASSERT_TRUE(admin_);
  asio::ip::tcp::acceptor taken(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = taken.local_endpoint().port();
  RoutineRun run(rt, *admin_, loopback(port), {}, log_);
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
    auto admin = admin_with({step(log, "first")});
    ASSERT_TRUE(admin);
    RoutineRun run(rt, *admin, loopback(c.port), {}, log);
    auto result = run.result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result) << c.port;
    EXPECT_EQ(result->error(), c.error) << c.port;
    EXPECT_TRUE(log->snapshot().empty()) << c.port << ": no feature started";
  }
}

TEST_F(RuntimeTest, AFeatureThatFailsToStartEndsTheRunAndDropsWhatEarlierOnesHold) {
  harness::Runtime rt;
  admin_ = admin_with({step(log_, "first"), step(log_, "speaker", "Resource temporarily unavailable"),
                       step(log_, "never")});
  ASSERT_TRUE(admin_);
  auto port = free_port_with_neighbours(3);
  ASSERT_NE(port, 0);
  RoutineRun run(rt, *admin_, loopback(port), {}, log_);
  auto result = run.result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "Resource temporarily unavailable");
  ASSERT_TRUE(log_->wait_contains("first cancelled"));
  auto calls = log_->snapshot();
  ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].starts_with("first "));
  EXPECT_TRUE(calls[1].starts_with("speaker "));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "first dropped"), 1);
  EXPECT_FALSE(log_->contains("ready"));
  for (int i = 0; i < 200 && !(port_free(port) && port_free(port + 3)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(port_free(port) && port_free(port + 3)) << "both listeners closed";
}

// The lanes of the program on a run whose UDP ports are taken: the plain lane logs its failure
// once and the run goes on; the discovery responder retries until its port comes free.
TEST_F(RuntimeTest, FailingLanesLogAndTheRunGoesOn) {
  harness::Runtime rt(4);
  admin_ = admin_with({server::endpoint_routes_feature(), lanes::plain_lane_feature(),
                       server::lan_discovery_feature(std::chrono::milliseconds(20))});
  ASSERT_TRUE(admin_);
  auto port = free_port_with_neighbours(3);
  ASSERT_NE(port, 0);
  auto udp_on = [&](unsigned p) {
    auto s = std::make_unique<asio::ip::udp::socket>(rt.io());
    boost::system::error_code ec;
    s->open(asio::ip::udp::v4(), ec);
    s->bind({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(p)}, ec);
    return ec ? nullptr : std::move(s);
  };
  auto lane_blocker = udp_on(port + 1);
  auto discovery_blocker = udp_on(port + 2);
  ASSERT_TRUE(lane_blocker && discovery_blocker);
  RoutineRun run(rt, *admin_, loopback(port), {}, log_);
  ASSERT_TRUE(log_->wait_contains("ready"));
  const std::string retry = "[brisquell] LAN discovery listener failed: Address already in use; retrying in 1 second";
  auto count = [&](const std::string& l) {
    auto lines = logs_.lines();
    return std::count(lines.begin(), lines.end(), l);
  };
  for (int i = 0; i < 1000 && count(retry) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(count(retry), 2);
  discovery_blocker.reset();
  // The responder takes the port once it is free.
  bool taken = false;
  for (int i = 0; i < 1000 && !taken; ++i) {
    taken = !udp_on(port + 2);
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(taken) << "the discovery responder bound P+2 after retrying";
  EXPECT_EQ(count("[brisquell] trackpad UDP listener failed: Address already in use"), 1);
  EXPECT_EQ(harness::send(port, {.target = "/", .headers = {{"Host", "127.0.0.1"}}}).status, 200) << "still serving";
  run.stop();
  ASSERT_TRUE(run.result());
}

// P 0: the listener's bound port becomes P for the TLS listener, the fast lane and the
// features; the plain lane and the discovery responder keep ports 1 and 2 of the plan asked for.
TEST_F(RuntimeTest, PortZeroRunsOnTheBoundP) {
  harness::Runtime rt;
  admin_ = admin_with({step(log_, "first")});
  ASSERT_TRUE(admin_);
  server::RunOptions options;
  options.on_ports = [log = log_](const server::PortPlan& p) { log->add("ports " + std::to_string(p.http)); };
  RoutineRun run(rt, *admin_, loopback(0), options, log_);
  ASSERT_TRUE(log_->wait_contains("ready")) << (run.result() ? run.result()->error() : "");
  auto calls = log_->snapshot();
  ASSERT_GE(calls.size(), 2u);
  ASSERT_TRUE(calls[0].starts_with("ports ")) << calls[0];
  const int p = std::stoi(calls[0].substr(6));
  ASSERT_GT(p, 0);
  EXPECT_EQ(calls[1], "first " + std::to_string(p) + ",1,2," + std::to_string(p + 3) + "," + std::to_string(p + 4));
  EXPECT_FALSE(port_free(static_cast<std::uint16_t>(p + 3))) << "the TLS listener sits on the bound P+3";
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
  // The plan of an address text.
  auto plan = server::port_plan_of("[::1]:5000");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, *server::PortPlan::listen("::1", 5000));
  for (const char* bad : {"localhost:4177", "::1:5000", "127.0.0.1", "127.0.0.1:70000"}) {
    auto refused = server::port_plan_of(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "invalid socket address syntax") << bad;
  }
}

// ---- The desktop mode's start-up record --------------------------------------------------

TEST_F(RuntimeTest, CompanionRuntimeStartsOnceAtATime) {
  harness::Runtime rt(4);
  server::CompanionRuntime runtime;
  auto port = free_port_with_neighbours(3);
  ASSERT_NE(port, 0);
  runtime.set_ports(loopback(port));
  auto gate = std::make_shared<std::promise<void>>();
  auto gate_future = gate->get_future().share();
  auto builds = std::make_shared<std::atomic<int>>(0);
  server::RunOptions options;
  options.tls_context = [gate_future, builds](const server::CompanionState& s) {
    ++*builds;
    gate_future.wait();  // the run stays in "starting" until the test lets it go on
    return s.transport_identity.tls_context();
  };
  runtime.set_options(options);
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
  runtime.set_ports(loopback(taken.local_endpoint().port()));
  admin_ = admin_with({step(log_, "lane")});
  ASSERT_TRUE(admin_);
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

// The program's own features behind the routine: the real pairing and endpoint routes, the
// fast-lane offer on TLS sessions (with the port of the running listener), the lanes bound.
TEST_F(RuntimeTest, TheProgramsFeaturesBehindTheRoutine) {
  harness::Runtime rt(4);
  admin_ = admin_with(desktop_app::program_features());
  ASSERT_TRUE(admin_);
  server::CompanionRuntime runtime;
  auto port = free_port_with_neighbours(4);
  ASSERT_NE(port, 0);
  runtime.set_ports(loopback(port));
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
