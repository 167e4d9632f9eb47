// Bringing the companion server up: the server routine that binds the listeners and starts the
// features of the program in their fixed order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/ports.h"
#include "server/state.h"
#include "support/result.h"

namespace boost::asio {
class io_context;
}
namespace boost::asio::ssl {
class context;
}

namespace support {
class BlockingPool;
}

namespace server {

class SessionServices;  // server_net/ws_session.h

// How one run is set up beyond its features. The defaults are the program's; tests change
// them.
struct RunOptions {
  // The one blocking pool; null: the run makes its own, kept until the run ends.
  std::shared_ptr<support::BlockingPool> blocking;
  // Builds the TLS server context (run on the blocking pool). Empty: the transport identity's
  // context.
  std::function<support::Result<std::shared_ptr<boost::asio::ssl::context>>(const CompanionState&)> tls_context;
  // What WebSocket sessions of this run do beyond the features; null: the defaults.
  std::shared_ptr<SessionServices> sessions;
  // How long a TLS handshake may take.
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // How long a request head may take to arrive before its connection is closed.
  std::chrono::milliseconds request_head_timeout{30000};
  // How long a request body may go without a byte, and take in all, before it is answered 408.
  std::chrono::milliseconds request_body_gap_timeout{10000};
  std::chrono::milliseconds request_body_timeout{60000};
  // How long an answer may go without the peer taking a byte before its connection is closed.
  std::chrono::milliseconds write_stall_timeout{30000};
  // Requests answered on one kept-alive connection; the last answer closes it.
  std::size_t max_requests_per_connection = 100;
  // Told the run's ports once both listeners are bound (a listener on port 0 learns its P).
  std::function<void(const PortPlan&)> on_ports;
};

// The plan for listening on a socket address text ("0.0.0.0:4177", "[::]:5000"); an error
// when the text is no socket address of an IP literal.
support::Result<PortPlan> port_plan_of(std::string_view addr);
// The plain trackpad lane's address of that plan: addr's host, port P+1 (at most 65535);
// "0.0.0.0:4178" when the text is no socket address.
std::string trackpad_udp_addr(std::string_view addr);
// The same with the discovery responder's P+2; "0.0.0.0:4179" when the text is no socket
// address.
std::string lan_discovery_addr(std::string_view addr);

// The server routine: binds the plain listener on the plan's host and P (P 0: a port the
// system picks, which the features then see as P), builds the TLS configuration, binds the
// TLS listener on P+3, then starts the features of the bundle in their order (each at its
// place in the start-up: the cable transport, the DNS service advertisement, the lanes, ...),
// serves their routes on both listeners with "/ws" last, calls `on_ready` once and serves the
// plain listener until that ends. When the routine ends, however it ends, the run's tasks are
// cancelled and what the features hold is dropped in reverse order. The error text is meant
// for people.
boost::asio::awaitable<support::Status> run_with_ready(PairingAdmin admin, PortPlan ports,
                                                       std::function<void()> on_ready, RunOptions options = {});

// The desktop mode's start-up record; copies share their fields.
class CompanionRuntime {
 public:
  CompanionRuntime();

  // Starts the server routine on `io` unless a run is starting or serving; never waits. When
  // the run ends with an error, "failed to run Orbalune companion server: " and the text go to
  // standard error and the text is kept in startup_error.
  void start(boost::asio::io_context& io, PairingAdmin admin);

  bool ready() const { return shared_->ready.load(); }
  bool started() const { return shared_->started.load(); }
  std::optional<std::string> startup_error() const;

  // Cancels the run that is starting or serving (its listeners close and what its features
  // hold for it is dropped) and returns at once; the flags clear when the run has ended, and a
  // later start may start a new one. Nothing is logged or recorded for a run stopped here.
  void stop();

  // Where the runs started afterwards listen (default: 0.0.0.0 and P 4177), and their options.
  void set_ports(PortPlan ports);
  void set_options(RunOptions options);

  struct Shared {
    std::atomic<bool> ready{false};
    std::atomic<bool> started{false};
    mutable std::mutex error_mutex;
    std::optional<std::string> startup_error;
    std::mutex config_mutex;
    PortPlan ports;
    RunOptions options;
    // Cancels the current run; set by start, taken by stop (under config_mutex).
    std::function<void()> cancel_run;
    std::atomic<bool> stopping{false};
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace server
