#include "server_net/runtime.h"

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <thread>

#include "server/feature.h"
#include "server/run_context.h"
#include "server_net/http_policy.h"
#include "server_net/http_server.h"
#include "server_net/router.h"
#include "server_net/connection_book.h"
#include "server_net/ws_session.h"
#include "support/blocking_pool.h"
#include "support/log.h"

namespace server {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr const char* kTag = "[brisquell] ";

// Tasks of one run. Each runs on its own strand with a cancellation slot; the scope cancels
// every task that is still running when it goes.
class TaskScope final : public RunTasks {
 public:
  explicit TaskScope(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() {
    for (auto& t : tasks_) {
      asio::post(t.strand, [signal = t.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

  void spawn(asio::awaitable<void> task, std::string what) override {
    Task t{asio::make_strand(ex_), std::make_shared<asio::cancellation_signal>()};
    auto signal = t.signal;
    auto on_done = [signal, what = std::move(what)](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& err) {
        if (err.code() == asio::error::operation_aborted) return;  // cancelled with the run
        support::log_line(kTag, what + " failed: " + err.what());
      } catch (const std::exception& err) {
        support::log_line(kTag, what + " failed: " + err.what());
      }
    };
    asio::co_spawn(t.strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(on_done)));
    tasks_.push_back(std::move(t));
  }

 private:
  struct Task {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  asio::any_io_executor ex_;
  std::vector<Task> tasks_;
};

asio::awaitable<void> tls_server_task(TcpListener listener, std::shared_ptr<const Router> router,
                                      std::shared_ptr<asio::ssl::context> context, HttpServerOptions options) {
  auto result = co_await serve_https(std::move(listener), std::move(router), std::move(context), options);
  if (!result) support::log_line(kTag, "secure companion listener failed: " + support::escape(result.error()));
}

// The TLS listener until it is handed to its server; closed at the end of the run otherwise.
struct PendingListener {
  std::optional<TcpListener> listener;
  PendingListener() = default;
  PendingListener(const PendingListener&) = delete;
  PendingListener& operator=(const PendingListener&) = delete;
  ~PendingListener() {
    if (listener) listener->close();
  }
  TcpListener hand_over() {
    TcpListener l = std::move(*listener);
    listener.reset();
    return l;
  }
};

// What the features hold while the run lasts, dropped in reverse start order when it ends.
struct FeatureHolds {
  std::vector<RunHold> holds;
  FeatureHolds() = default;
  FeatureHolds(const FeatureHolds&) = delete;
  FeatureHolds& operator=(const FeatureHolds&) = delete;
  ~FeatureHolds() {
    while (!holds.empty()) holds.pop_back();
  }
};

// The routes of every feature on one listener, behind the browser-access policy, then "/ws".
Router listener_router(const RunContext& ctx, Listener listener, const std::shared_ptr<SessionServices>& sessions) {
  Router r;
  if (ctx.state.features)
    for (const auto& feature : ctx.state.features->list()) feature->add_routes(r, listener, ctx);
  r.restrict_browser_access();
  r.add(ws_route(ctx, listener == Listener::tls, sessions));
  return r;
}

}  // namespace

support::Result<PortPlan> port_plan_of(std::string_view addr) {
  auto parsed = parse_socket_address(addr);
  if (!parsed) return support::fail(parsed.error());
  return PortPlan::listen(parsed->ip, parsed->port);
}

std::string trackpad_udp_addr(std::string_view addr) {
  auto plan = port_plan_of(addr);
  return plan ? plan->address(plan->trackpad_udp) : "0.0.0.0:4178";
}
std::string lan_discovery_addr(std::string_view addr) {
  auto plan = port_plan_of(addr);
  return plan ? plan->address(plan->lan_discovery) : "0.0.0.0:4179";
}

asio::awaitable<support::Status> run_with_ready(PairingAdmin admin, PortPlan ports, std::function<void()> on_ready,
                                                RunOptions options) {
  // Room for every connection the caps of the connection book leave.
  raise_open_file_limit();

  // The plain listener and its address L. (The address is named first: GCC 12 destroys a
  // braced temporary inside a co_await expression twice.)
  const PeerAddress plain_addr{ports.host, ports.http};
  auto plain = co_await TcpListener::bind(plain_addr);
  if (!plain) co_return support::fail(plain.error());
  struct ClosePlain {
    TcpListener listener;
    ~ClosePlain() { listener.close(); }
  } close_plain{*plain};
  auto local = plain->local_address();
  if (!local) co_return support::fail(local.error());

  CompanionState state = admin.state;
  std::shared_ptr<support::BlockingPool> blocking = options.blocking;
  if (!blocking) blocking = std::make_shared<support::BlockingPool>();

  // The TLS configuration, built on the blocking pool.
  using ContextResult = support::Result<std::shared_ptr<asio::ssl::context>>;
  auto build_context = [build = options.tls_context, state]() -> ContextResult {
    if (build) return build(state);
    return state.transport_identity.tls_context();
  };
  auto built = co_await support::run_blocking(*blocking, build_context);
  if (!built) co_return support::fail(built.error());
  ContextResult context = std::move(*built);
  if (!context) co_return support::fail(context.error());

  // P and the TLS port.
  auto bound = plain->local_address();
  if (!bound) co_return support::fail(bound.error());
  const unsigned port = bound->port;
  if (port > 65532) co_return support::fail("invalid secure companion port");

  // The TLS listener on L's host.
  PendingListener tls_listener;
  {
    // (Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.)
    const PeerAddress tls_addr{local->ip, static_cast<std::uint16_t>(port + 3)};
    auto l = co_await TcpListener::bind(tls_addr);
    if (!l) co_return support::fail(l.error());
    tls_listener.listener = std::move(*l);
  }

  // The fast-lane port.
  if (port > 65531) co_return support::fail("invalid trackpad port");

  RunContext ctx;
  ctx.state = state;
  ctx.ports = ports.bound_to(static_cast<std::uint16_t>(port));
  ctx.executor = co_await asio::this_coro::executor;
  ctx.blocking = blocking;
  if (options.on_ports) options.on_ports(ctx.ports);

  // The features, in their order; the tasks they spawn end with the run.
  TaskScope tasks(ctx.executor);
  FeatureHolds holds;
  if (state.features) {
    for (const auto& feature : state.features->list()) {
      auto held = feature->start(ctx, tasks);
      if (!held) co_return support::fail(held.error());
      if (*held) holds.holds.push_back(std::move(*held));
    }
  }

  auto sessions = options.sessions ? options.sessions : std::make_shared<SessionServices>();
  Router plain_router = listener_router(ctx, Listener::plain, sessions);
  Router tls_router = listener_router(ctx, Listener::tls, sessions);
  HttpServerOptions http_options;
  http_options.request_head_timeout = options.request_head_timeout;
  http_options.request_body_gap_timeout = options.request_body_gap_timeout;
  http_options.request_body_timeout = options.request_body_timeout;
  http_options.write_stall_timeout = options.write_stall_timeout;
  http_options.max_requests_per_connection = options.max_requests_per_connection;
  http_options.handshake_timeout = options.tls_handshake_timeout;
  http_options.book = ConnectionBook::create();  // one book for both listeners
  tasks.spawn(tls_server_task(tls_listener.hand_over(), std::make_shared<const Router>(std::move(tls_router)), *context,
                              http_options),
              "secure companion listener");

  if (on_ready) on_ready();

  // Serve the plain listener; its end is the run's end.
  auto plain_router_shared = std::make_shared<const Router>(std::move(plain_router));
  co_return co_await serve_http(*plain, plain_router_shared, http_options);
}

namespace {

asio::awaitable<void> runtime_task(std::shared_ptr<CompanionRuntime::Shared> shared, PairingAdmin admin, PortPlan ports,
                                   RunOptions options) {
  // Back to idle when the run ends, also when the runtime drops the task.
  struct Idle {
    std::shared_ptr<CompanionRuntime::Shared> shared;
    ~Idle() {
      shared->ready.store(false);
      shared->started.store(false);
    }
  } idle{shared};
  std::function<void()> on_ready = [shared] { shared->ready.store(true); };
  auto result = co_await run_with_ready(std::move(admin), std::move(ports), std::move(on_ready), std::move(options));
  if (!result && !shared->stopping.load()) {
    support::log_line("", "failed to run Orbalune companion server: " + support::escape(result.error()));
    std::lock_guard l(shared->error_mutex);
    shared->startup_error = result.error();
  }
}

}  // namespace

CompanionRuntime::CompanionRuntime() : shared_(std::make_shared<Shared>()) {}

std::optional<std::string> CompanionRuntime::startup_error() const {
  std::lock_guard l(shared_->error_mutex);
  return shared_->startup_error;
}

void CompanionRuntime::set_ports(PortPlan ports) {
  std::lock_guard l(shared_->config_mutex);
  shared_->ports = std::move(ports);
}

void CompanionRuntime::set_options(RunOptions options) {
  std::lock_guard l(shared_->config_mutex);
  shared_->options = std::move(options);
}

void CompanionRuntime::start(asio::io_context& io, PairingAdmin admin) {
  if (shared_->ready.load()) return;
  bool expected = false;
  if (!shared_->started.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard l(shared_->error_mutex);
    shared_->startup_error.reset();
  }
  PortPlan ports;
  RunOptions options;
  {
    std::lock_guard l(shared_->config_mutex);
    ports = shared_->ports;
    options = shared_->options;
  }
  shared_->stopping.store(false);
  auto strand = asio::make_strand(io);
  auto signal = std::make_shared<asio::cancellation_signal>();
  {
    std::lock_guard l(shared_->config_mutex);
    shared_->cancel_run = [strand, signal] {
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
  }
  asio::co_spawn(strand, runtime_task(shared_, std::move(admin), std::move(ports), std::move(options)),
                 asio::bind_cancellation_slot(signal->slot(), [signal, shared = shared_](std::exception_ptr e) {
                   if (!e || shared->stopping.load()) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     support::log_line("", std::string("failed to run Orbalune companion server: ") +
                                               support::escape(err.what()));
                   }
                 }));
}

void CompanionRuntime::stop() {
  std::function<void()> cancel;
  {
    std::lock_guard l(shared_->config_mutex);
    cancel = std::move(shared_->cancel_run);
    shared_->cancel_run = nullptr;
  }
  if (!cancel) return;
  shared_->stopping.store(true);
  cancel();
}

}  // namespace server
