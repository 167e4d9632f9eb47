// What this build runs in the headless mode: the services that exist, and the server routine.
#include <stdexcept>

#include "desktop_app/desktop_app.h"
#include "pairing/pairing.h"
#include "server_net/http_server.h"
#include "server_net/router.h"
#include "trackpad/trackpad.h"

namespace desktop_app {
namespace {

// Serves the pairing routes on the plain listener until it closes.
boost::asio::awaitable<support::Status> serve_pairing_only(server::PairingAdmin admin, std::string addr) {
  // Temporaries inside a co_await expression are destroyed twice by GCC 12 when the task is
  // dropped while suspended: every argument is named first.
  auto bind = server::TcpListener::bind(addr);
  auto listener = co_await std::move(bind);
  if (!listener) co_return support::fail(listener.error());
  auto router = std::make_shared<server::Router>();
  server::add_pairing_routes(*router, admin.state);
  router->restrict_browser_access();
  std::shared_ptr<const server::Router> routes = router;
  auto serve = server::serve_http(*listener, routes);
  co_return co_await std::move(serve);
}

}  // namespace

HeadlessOptions default_headless_options() {
  HeadlessOptions o;
  o.starters.trackpad = []() -> trackpad::TrackpadInputHandle {
    auto started = trackpad::start();
    if (!started) throw std::runtime_error(started.error());
    return *started;
  };
  o.run_server = serve_pairing_only;
  return o;
}

}  // namespace desktop_app
