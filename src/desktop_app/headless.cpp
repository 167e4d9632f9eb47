#include <arpa/inet.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "desktop_app/desktop_app.h"
#include "pairing/pairing.h"
#include "platform/sim_control.h"
#include "support/blocking_pool.h"
#include "support/log.h"
#include "support/thread.h"

namespace desktop_app {
namespace {

constexpr std::string_view kTag = "[brisquell] ";
const std::string kRule(55, '=');
// How long shutdown waits for the cancelled server to end, and then for the tasks it cancelled.
constexpr auto kServerStopGrace = std::chrono::seconds(2);
constexpr auto kTaskWindDown = std::chrono::milliseconds(50);

void write_err(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The TLS layer's process-wide set-up; calling it again does nothing.
void init_tls_provider() { OPENSSL_init_ssl(0, nullptr); }

// A multi-threaded runtime: one io_context run by max(hardware concurrency, 2) threads until
// it is dropped. Dropping it stops the threads and destroys every task still on it.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()) {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

bool is_headless_switch(std::string_view arg) { return arg == "-s" || arg == "--server" || arg == "--headless"; }

bool wants_headless(std::span<const std::string_view> args) {
  return std::any_of(args.begin(), args.end(), is_headless_switch);
}

std::uint16_t headless_port(const char* value) {
  constexpr std::uint16_t kDefault = 4177;
  if (!value) return kDefault;
  std::string_view text(value);
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return kDefault;
  }
  return static_cast<std::uint16_t>(port);
}

support::Result<std::string> headless_host(const char* value) {
  if (!value) return std::string("0.0.0.0");
  const std::string text(value);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return text;
  return support::fail("ORBALUNE_HOST must be an IP address such as 127.0.0.1 or 0.0.0.0, not \"" +
                       support::escape(text) + "\"");
}

support::Status headless_http_limits(const char* value, server::RunOptions& options) {
  if (!value) return support::ok();
  const std::string text(value);
  auto refuse = [&text] {
    return support::fail("ORBALUNE_HTTP_LIMITS must be items such as head=30000,body-gap=10000,body=60000,write=30000,"
                         "requests=100, not \"" + support::escape(text) + "\"");
  };
  if (text.empty()) return refuse();
  server::RunOptions read = options;
  std::string_view rest(text);
  for (bool more = true; more;) {
    const std::size_t comma = rest.find(',');
    more = comma != std::string_view::npos;
    const std::string_view item = rest.substr(0, comma);
    rest = more ? rest.substr(comma + 1) : std::string_view();
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return refuse();
    const std::string_view name = item.substr(0, eq), digits = item.substr(eq + 1);
    if (digits.empty() || digits.size() > 7) return refuse();
    std::int64_t number = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return refuse();
      number = number * 10 + (c - '0');
    }
    if (number < 1) return refuse();
    const std::chrono::milliseconds timeout(number);
    if (name == "requests" && number <= 100000)
      read.max_requests_per_connection = static_cast<std::size_t>(number);
    else if (name == "requests" || number > 3600000)
      return refuse();
    else if (name == "head")
      read.request_head_timeout = timeout;
    else if (name == "body-gap")
      read.request_body_gap_timeout = timeout;
    else if (name == "body")
      read.request_body_timeout = timeout;
    else if (name == "write")
      read.write_stall_timeout = timeout;
    else
      return refuse();
  }
  options = std::move(read);
  return support::ok();
}

std::string socket_address(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::string banner(std::string_view host, std::uint16_t port, const server::PairingSession& window) {
  const std::string addr = socket_address(host, port);
  std::string b;
  b += kRule + "\n";
  b += "  Orbalune Companion (Headless Mode)\n";
  b += kRule + "\n";
  b += "  Listening on http://" + addr + "\n";
  b += "  WebSocket:    ws://" + addr + "/ws\n";
  b += "  Pairing PIN:  " + window.pin + "\n";
  b += "  Expires At:   " + window.expires_at + "\n";
  b += kRule + "\n";
  b += "  Press Ctrl+C to terminate\n";
  return b;
}

support::Status run_headless_server(const HeadlessOptions& options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  init_tls_provider();

  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    write_err("failed to create the asynchronous runtime: " + std::string(e.what()));
    return support::fail("failed to create the asynchronous runtime");
  }

  // Where to listen.
  const std::uint16_t port = headless_port(std::getenv("ORBALUNE_PORT"));
  auto host = headless_host(std::getenv("ORBALUNE_HOST"));
  if (!host) {
    write_err(std::string(kTag) + host.error());
    return support::fail(host.error());
  }
  auto ports = server::PortPlan::listen(*host, port);
  if (!ports) {
    write_err(std::string(kTag) + ports.error());
    return support::fail(ports.error());
  }
  // How the HTTP listeners time and count out their connections; a setting that cannot be read
  // is reported and the usual limits are kept.
  server::RunOptions run_options;
  if (auto limits = headless_http_limits(std::getenv("ORBALUNE_HTTP_LIMITS"), run_options); !limits)
    write_err(std::string(kTag) + limits.error());

  // The shared state with the program's features. A worker that cannot start ends the mode
  // before anything is served.
  auto admin = server::PairingAdmin::create(options.features);
  if (!admin) {
    write_err(admin.error());
    return support::fail(admin.error());
  }

  // The one blocking pool; it is stopped and joined before the runtime goes, so no finished
  // task posts to a runtime that is gone.
  auto blocking = std::make_shared<support::BlockingPool>();

  // Ctrl+C (SIGINT) and a termination request (SIGTERM, as from a service manager) are caught
  // from here on and end the mode the same way, so a signal right after the banner cannot kill
  // the process before it is waited for.
  std::optional<boost::asio::signal_set> signals(std::in_place, runtime->io());
  bool catching = false;
  for (int sig : {SIGINT, SIGTERM}) {
    boost::system::error_code signal_error;
    signals->add(sig, signal_error);
    catching = catching || !signal_error;
  }

  // The window opens before the server exists, so no client sees the model without it.
  const server::PairingSession window = server::start_pairing(*admin, server::PairingNetwork::system(), port);
  // A copy that outlives the server task: through it the features end when the mode does.
  const server::PairingAdmin program = *admin;
  out << banner(*host, port, window) << std::flush;

  // The server task, cancellable so that shutdown can stop it before the runtime goes.
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> server_strand(
      boost::asio::make_strand(runtime->io()));
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  auto server_ended = std::make_shared<std::promise<void>>();
  std::future<void> server_done = server_ended->get_future();
  if (options.run_server) {
    boost::asio::co_spawn(
        *server_strand,
        [run = options.run_server, admin = std::move(*admin), ports = *ports, blocking,
         run_options]() -> boost::asio::awaitable<void> {
          server::RunOptions with_pool = run_options;
          with_pool.blocking = blocking;
          // Named first: GCC 12 destroys temporaries of a co_await expression twice when the
          // suspended task is dropped.
          auto task = run(std::move(admin), ports, std::move(with_pool));
          auto result = co_await std::move(task);
          if (!result) write_err("failed to run Orbalune companion server: " + support::escape(result.error()));
        },
        boost::asio::bind_cancellation_slot(cancel->slot(), [server_ended](std::exception_ptr) { server_ended->set_value(); }));
  } else {
    server_ended->set_value();
  }

  if (catching) {
    std::promise<void> interrupted;
    auto done = interrupted.get_future();
    signals->async_wait([&interrupted](const boost::system::error_code&, int) { interrupted.set_value(); });
    done.wait();
  }

  out << kShutdownText << std::flush;
  // The server is cancelled (its listeners close and the tasks it started are cancelled in
  // turn), given a moment to wind down, and then the runtime is dropped with whatever is still
  // on it. The workers of the state bundle end with the process.
  signals.reset();
  std::promise<void> emitted;
  boost::asio::post(*server_strand, [cancel, &emitted] {
    cancel->emit(boost::asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  if (server_done.wait_for(kServerStopGrace) == std::future_status::ready)
    std::this_thread::sleep_for(kTaskWindDown);
  // Blocking work still running is waited for; what is queued is dropped.
  blocking->stop_and_join();
  // Every feature stops and joins what it started, in reverse start order, before the runtime
  // its workers post to goes.
  program.stop_features();
  // What refers to the runtime goes before it.
  cancel.reset();
  server_strand.reset();
  runtime.reset();
  return {};
}

int run(int argc, char** argv) {
  init_tls_provider();
  // Black-box tests drive the simulated Mac through this socket while the program runs.
  auto sim_control = platform::start_sim_control_from_env();
  if (!sim_control) {
    write_err(std::string(kTag) + sim_control.error());
    return 1;
  }
  std::vector<std::string_view> args(argv, argv + argc);
  if (!wants_headless(args)) {
    auto options = default_desktop_options(std::vector<std::string>(argv, argv + argc));
#ifdef ORBALUNE_HAS_WINDOW
    const char* framework = std::getenv("ORBALUNE_APP_HOST");
    if (!framework || std::string_view(framework) != "simulated") return run_desktop_window(std::move(options));
#endif
    return run_desktop(std::move(options));
  }

  std::atomic<bool> failed{false};
  std::thread server_thread;
  try {
    server_thread = std::thread([&] {
      try {
        if (!run_headless_server(default_headless_options())) failed = true;
      } catch (const std::exception& e) {
        write_err(e.what());
        failed = true;
      } catch (...) {
        failed = true;
      }
    });
  } catch (const std::system_error&) {
    write_err("failed to spawn thread");
    return 1;
  }

  // The server thread catches the signals that end the mode; the main thread just waits for it.
  server_thread.join();
  if (failed) {
    write_err("headless server thread failed");
    return 1;
  }
  return 0;
}

}  // namespace desktop_app
