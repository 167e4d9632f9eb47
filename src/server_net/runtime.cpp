#include "server_net/runtime.h"

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <thread>

#include "server_net/http_policy.h"
#include "server_net/http_server.h"
#include "support/log.h"

namespace server {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr const char* kTag = "[brisquell] ";

std::atomic<int> g_serving_port{-1};

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

// Runs `fn` on the blocking pool while the calling coroutine waits on its own executor. The
// pool thread only fills a shared slot and never touches the caller's runtime, so a runtime
// that is torn down meanwhile (or right after) is never reached from the pool.
template <class R>
asio::awaitable<R> on_blocking_pool(std::function<R()> fn) {
  struct Slot {
    std::mutex mutex;
    std::optional<R> value;
  };
  auto slot = std::make_shared<Slot>();
  asio::post(blocking_pool(), [fn = std::move(fn), slot]() {
    R r = fn();
    std::lock_guard l(slot->mutex);
    slot->value.emplace(std::move(r));
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard l(slot->mutex);
      if (slot->value) co_return std::move(*slot->value);
    }
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(use_awaitable);
  }
}

// Tasks of one run. Each runs on its own strand with a cancellation slot; the scope cancels
// every task that is still running when it goes.
class TaskScope {
 public:
  explicit TaskScope(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() {
    for (auto& t : tasks_) {
      asio::post(t.strand, [signal = t.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

  void spawn(asio::awaitable<void> task, std::string what) {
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

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

using LaneFn = std::function<asio::awaitable<support::Status>(CompanionState, std::string)>;

asio::awaitable<void> lane_task(LaneFn fn, CompanionState state, std::string addr, std::string failure) {
  auto result = co_await fn(std::move(state), std::move(addr));
  if (!result && !co_await cancelled()) support::log_line(kTag, failure + support::escape(result.error()));
}

asio::awaitable<void> discovery_task(LaneFn fn, CompanionState state, std::string addr, std::chrono::milliseconds delay) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto result = co_await fn(state, addr);
    if (co_await cancelled()) co_return;
    if (result) continue;
    support::log_line(kTag, "LAN discovery listener failed: " + support::escape(result.error()) + "; retrying in 1 second");
    asio::steady_timer timer(ex, delay);
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    if (ec || co_await cancelled()) co_return;
  }
}

asio::awaitable<void> tls_server_task(TcpListener listener, std::shared_ptr<const Router> router,
                                      std::shared_ptr<asio::ssl::context> context, std::chrono::milliseconds timeout) {
  auto result = co_await serve_https(std::move(listener), std::move(router), std::move(context), timeout);
  if (!result) support::log_line(kTag, "secure companion listener failed: " + support::escape(result.error()));
}

// Clears the speaker worker's run flag and wakes it when the run ends, however it ends.
struct AudioWorkerLifetime {
  std::shared_ptr<std::atomic<bool>> run_flag;
  std::function<void()> wake;
  AudioWorkerLifetime(std::shared_ptr<std::atomic<bool>> flag, std::function<void()> w)
      : run_flag(std::move(flag)), wake(std::move(w)) {}
  AudioWorkerLifetime(const AudioWorkerLifetime&) = delete;
  AudioWorkerLifetime& operator=(const AudioWorkerLifetime&) = delete;
  ~AudioWorkerLifetime() {
    run_flag->store(false);
    if (wake) wake();
  }
};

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

struct ServingPort {
  ServingPort(const ServingPort&) = delete;
  ServingPort& operator=(const ServingPort&) = delete;
  explicit ServingPort(std::uint16_t p) { g_serving_port.store(p); }
  ~ServingPort() { g_serving_port.store(-1); }
};

bool loopback_host(const std::string& ip) { return is_loopback_peer(PeerAddress{ip, 0}); }

std::string shifted_addr(std::string_view addr, unsigned offset, const char* fallback) {
  auto parsed = parse_socket_address(addr);
  if (!parsed) return fallback;
  unsigned port = std::min(65535u, static_cast<unsigned>(parsed->port) + offset);
  return PeerAddress{parsed->ip, static_cast<std::uint16_t>(port)}.text();
}

Route route(const char* method, const char* pattern, HttpHandler handler) {
  Route r;
  r.method = method;
  r.pattern = pattern;
  r.handler = std::move(handler);
  return r;
}

}  // namespace

Router base_router(const BaseRoutes& routes) {
  Router r;
  auto add = [&r](Route route) {
    if (route.handler) r.add(std::move(route));
  };
  add(route("GET", "/", routes.service_descriptor));
  add(route("GET", "/connection/endpoints", routes.connection_endpoints));
  add(route("GET", "/pair", routes.pair));
  {
    Route c = route("POST", "/pair/confirm", routes.confirm_pairing);
    c.body_limit = kGeneralBodyLimit;
    c.json_body = true;
    add(std::move(c));
  }
  {
    Route d = route("GET", "/device/status", routes.device_status);
    d.reads_token_query = true;
    add(std::move(d));
  }
  {
    Route t = route("POST", "/trackpad/input", routes.trackpad_input);
    t.body_limit = kTrackpadInputBodyLimit;
    t.json_body = true;
    t.reads_token_query = true;
    add(std::move(t));
  }
  {
    Route a = route("GET", "/assets/{asset_id}", routes.asset);
    a.reads_token_query = true;
    add(std::move(a));
  }
  {
    Route b = route("GET", "/assets/{asset_id}/blackberry", routes.blackberry_asset);
    b.reads_token_query = true;
    add(std::move(b));
  }
  add(route("GET", "/web", routes.web_placeholder));
  r.restrict_browser_access();
  return r;
}

RuntimeServices base_runtime_services() {
  RuntimeServices s;
  s.tls_context = [](const CompanionState& state) { return state.transport_identity.tls_context(); };
  return s;
}

std::string trackpad_udp_addr(std::string_view addr) { return shifted_addr(addr, 1, "0.0.0.0:4178"); }
std::string lan_discovery_addr(std::string_view addr) { return shifted_addr(addr, 2, "0.0.0.0:4179"); }

std::optional<std::uint16_t> serving_port() {
  int p = g_serving_port.load();
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

asio::awaitable<support::Status> run_with_ready(PairingAdmin admin, std::string addr, std::function<void()> on_ready,
                                                RuntimeServices services) {
  // 1-2. The plain listener and its address L.
  auto plain = co_await TcpListener::bind(addr);
  if (!plain) co_return support::fail(plain.error());
  struct ClosePlain {
    TcpListener listener;
    ~ClosePlain() { listener.close(); }
  } close_plain{*plain};
  auto local = plain->local_address();
  if (!local) co_return support::fail(local.error());

  // 3. The state.
  CompanionState state = admin.state;

  // 4. The TLS configuration, built on the blocking pool.
  using ContextResult = support::Result<std::shared_ptr<asio::ssl::context>>;
  std::function<ContextResult()> build_job = [build = services.tls_context, state]() -> ContextResult {
    if (!build) return support::fail("no TLS configuration");
    return build(state);
  };
  ContextResult context = co_await on_blocking_pool(std::move(build_job));
  if (!context) co_return support::fail(context.error());

  // 5. P and the TLS port.
  auto bound = plain->local_address();
  if (!bound) co_return support::fail(bound.error());
  const unsigned port = bound->port;
  if (port > 65532) co_return support::fail("invalid secure companion port");

  // 6. The TLS listener on L's host.
  PendingListener tls_listener;
  {
    // (Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.)
    const std::string tls_addr = PeerAddress{local->ip, static_cast<std::uint16_t>(port + 3)}.text();
    auto l = co_await TcpListener::bind(tls_addr);
    if (!l) co_return support::fail(l.error());
    tls_listener.listener = std::move(*l);
  }

  // 7. The fast-lane port.
  if (port > 65531) co_return support::fail("invalid trackpad port");
  const std::uint16_t fast_lane_port = static_cast<std::uint16_t>(port + 4);

  // 8-9. The cable transport and the OBS client, once per process.
  if (services.start_cable_transport && !services.once->cable_transport.exchange(true)) {
    const asio::any_io_executor run_executor = co_await asio::this_coro::executor;
    services.start_cable_transport(state, run_executor);
  }
  if (services.start_obs && !services.once->obs.exchange(true)) services.start_obs(state);

  // 10. The DNS service advertisement: default port, not on loopback.
  Holder dns_responder;
  if (port == 4177 && !loopback_host(local->ip) && services.advertise_discovery_service)
    dns_responder = services.advertise_discovery_service(state);

  // 11. The speaker worker.
  std::optional<AudioWorkerLifetime> audio_worker;
  if (services.start_speaker_worker) {
    auto run_flag = std::make_shared<std::atomic<bool>>(true);
    audio_worker.emplace(run_flag, services.wake_speaker_signal);
    auto started = services.start_speaker_worker(state, run_flag);
    if (!started) co_return support::fail(started.error());
  }

  // 12-18. The run's tasks; cancelled when the run ends.
  TaskScope tasks(co_await asio::this_coro::executor);
  if (services.poll_now_playing) tasks.spawn(services.poll_now_playing(state), "now-playing poller");
  if (services.watch_output_volume) tasks.spawn(services.watch_output_volume(state), "output-volume watcher");
  if (services.poll_system_metrics) tasks.spawn(services.poll_system_metrics(state), "system-metrics poller");
  if (services.run_trackpad_udp)
    tasks.spawn(lane_task(services.run_trackpad_udp, state, trackpad_udp_addr(addr), "trackpad UDP listener failed: "),
                "trackpad UDP listener");
  if (services.run_secure_trackpad_udp)
    tasks.spawn(lane_task(services.run_secure_trackpad_udp, state, PeerAddress{local->ip, fast_lane_port}.text(),
                          "encrypted trackpad UDP listener failed: "),
                "encrypted trackpad UDP listener");
  if (services.run_lan_discovery)
    tasks.spawn(discovery_task(services.run_lan_discovery, state, lan_discovery_addr(addr), services.discovery_retry_delay),
                "LAN discovery listener");

  BaseRoutes handlers;
  if (services.base_routes) handlers = services.base_routes(state);
  Router plain_router = base_router(handlers);
  plain_router.add(ws_route(state, false, services.sessions));

  Router tls_router = base_router(handlers);
  if (services.computer_revoke_self) {
    if (auto h = services.computer_revoke_self(state)) tls_router.add(route("POST", "/computer/revoke-self", std::move(h)));
  }
  tls_router.add(ws_route(state, true, services.sessions));

  tasks.spawn(tls_server_task(tls_listener.hand_over(), std::make_shared<const Router>(std::move(tls_router)), *context,
                              services.tls_handshake_timeout),
              "secure companion listener");

  // 19. Ready.
  ServingPort serving(static_cast<std::uint16_t>(port));
  if (on_ready) on_ready();

  // 20. Serve the plain listener; its end is the run's end.
  auto plain_router_shared = std::make_shared<const Router>(std::move(plain_router));
  co_return co_await serve_http(*plain, plain_router_shared);
}

}  // namespace server
