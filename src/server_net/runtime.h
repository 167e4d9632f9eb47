// Bringing the companion server up: the server routine that binds the listeners and starts the
// transports, pollers and workers in their fixed order, and the desktop mode's start-up record
// that runs it at most once at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/state.h"
#include "server_net/router.h"
#include "server_net/ws_session.h"
#include "support/result.h"

namespace boost::asio::ssl {
class context;
}

namespace server {

// Handlers of the route table shared by both listeners; an empty one leaves its route out.
struct BaseRoutes {
  HttpHandler service_descriptor;    // GET "/"
  HttpHandler connection_endpoints;  // GET "/connection/endpoints"
  HttpHandler pair;                  // GET "/pair"
  HttpHandler confirm_pairing;       // POST "/pair/confirm", JSON body up to 2 MiB
  HttpHandler device_status;         // GET "/device/status"
  HttpHandler trackpad_input;        // POST "/trackpad/input", JSON body up to 16 KiB, token query
  HttpHandler asset;                 // GET "/assets/{asset_id}", token query
  HttpHandler blackberry_asset;      // GET "/assets/{asset_id}/blackberry", token query
  HttpHandler web_placeholder;       // GET "/web"
};

// The table in its order, each route with its body limit and readers, behind the
// browser-access policy. The listeners add their own routes after it.
Router base_router(const BaseRoutes& routes);

// Keeps a value alive until the routine ends (a service responder, for instance).
using Holder = std::shared_ptr<void>;

// Whether the cable transport and the OBS client were started; they start once per process
// (one of these is shared by every run that uses the same services).
struct ProcessStarts {
  std::atomic<bool> cable_transport{false};
  std::atomic<bool> obs{false};
};

// The services of the start-up routine that other modules own. A service left empty is not
// part of this build and its step is skipped.
struct RuntimeServices {
  // Builds the TLS server context (run on the blocking pool). Default: the transport
  // identity's context.
  std::function<support::Result<std::shared_ptr<boost::asio::ssl::context>>(const CompanionState&)> tls_context;
  // Starts the USB cable transport's threads; Android cable sessions run on the executor given
  // (the run's own).
  std::function<void(const CompanionState&, const boost::asio::any_io_executor&)> start_cable_transport;
  std::function<void(const CompanionState&)> start_obs;
  // Advertises the DNS service; the handle lives until the routine ends; null: nothing.
  std::function<Holder(const CompanionState&)> advertise_discovery_service;
  // Starts the detached thread "orbalune-speaker" with the worker's run flag; the error is
  // the system's text when the thread cannot be started.
  std::function<support::Status(const CompanionState&, std::shared_ptr<std::atomic<bool>> run_flag)> start_speaker_worker;
  // Wakes every waiter of the speaker signal (so the worker sees its run flag).
  std::function<void()> wake_speaker_signal;
  // Pollers, each a task of the run.
  std::function<boost::asio::awaitable<void>(CompanionState)> poll_now_playing;
  std::function<boost::asio::awaitable<void>(CompanionState)> watch_output_volume;
  std::function<boost::asio::awaitable<void>(CompanionState)> poll_system_metrics;
  // Datagram lanes, each given its socket address as text; they end only with an error.
  std::function<boost::asio::awaitable<support::Status>(CompanionState, std::string addr)> run_trackpad_udp;
  std::function<boost::asio::awaitable<support::Status>(CompanionState, std::string addr)> run_secure_trackpad_udp;
  std::function<boost::asio::awaitable<support::Status>(CompanionState, std::string addr)> run_lan_discovery;
  // Route handlers bound to the state.
  std::function<BaseRoutes(const CompanionState&)> base_routes;
  std::function<HttpHandler(const CompanionState&)> computer_revoke_self;  // POST "/computer/revoke-self", TLS only
  // What WebSocket sessions call in other modules.
  std::shared_ptr<SessionServices> sessions = std::make_shared<SessionServices>();
  // How long a TLS handshake may take.
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // How long the discovery responder waits before it runs again after failing.
  std::chrono::milliseconds discovery_retry_delay{1000};

  std::shared_ptr<ProcessStarts> once = std::make_shared<ProcessStarts>();
};

// The services the routine needs from its own library only: the TLS context of the transport
// identity and the default session services. Everything else is left out;
// default_runtime_services (runtime_wiring.h) adds what this build has.
RuntimeServices base_runtime_services();

// "addr's host, port P+1 taken from the address text" (at most 65535); "0.0.0.0:4178" when the
// text is no socket address.
std::string trackpad_udp_addr(std::string_view addr);
// The same with P+2; "0.0.0.0:4179" when the text is no socket address.
std::string lan_discovery_addr(std::string_view addr);

// The port P of the plain listener of the run that is serving, if one is.
std::optional<std::uint16_t> serving_port();

// The server routine: binds, starts everything in order, calls `on_ready` once, then serves
// the plain listener until that ends; the error text is meant for people.
boost::asio::awaitable<support::Status> run_with_ready(PairingAdmin admin, std::string addr,
                                                       std::function<void()> on_ready, RuntimeServices services);

}  // namespace server
