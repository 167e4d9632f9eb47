// Arbitrary bytes as the body of POST /pair/confirm, through the router (content-type and
// JSON refusals, the shape check) into the confirmation against a model with an open window.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "pairing/pairing.h"
#include "server_net/router.h"

namespace {

struct Harness {
  std::filesystem::path dir;
  server::CompanionState state;
  server::Router router;

  ~Harness() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Harness() {
    // A private configuration directory so a successful pairing writes nowhere else.
    dir = std::filesystem::temp_directory_path() / ("orbalune-fuzz-pairing-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("ORBALUNE_CONFIG_DIR", dir.c_str(), 1);
    state = server::make_bare_state(std::string(64, 'd'));
    server::add_pairing_routes(router, state, server::PortPlan{}, server::PairingNetwork{});
    router.restrict_browser_access();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  // Keep the window open and the bookkeeping small across runs.
  auto window = server::start_pairing(h.state, server::PairingNetwork{});
  {
    auto model = h.state.lock_model();
    model->pairing_failures.clear();
    if (model->devices_by_token.size() > 64) {
      model->devices_by_token.clear();
      model->completed_pairings.clear();
    }
  }
  std::string body(reinterpret_cast<const char*>(data), size);
  // Seeds name the PIN as "@PIN@" so the success path is reached too.
  for (size_t at; (at = body.find("@PIN@")) != std::string::npos;) body.replace(at, 5, window.pin);
  for (size_t at; (at = body.find("@SESSION@")) != std::string::npos;) body.replace(at, 9, window.id);

  server::HttpRequest req;
  req.method = "POST";
  req.target = "/pair/confirm";
  req.headers.add("Host", "127.0.0.1:4177");
  req.headers.add("Content-Type", "application/json");
  req.body = std::move(body);
  req.peer = server::PeerAddress{"127.0.0.1", 40000};
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, h.router.dispatch(req), boost::asio::use_future);
  io.run();
  server::HttpResponse r = f.get();
  if (r.status != 200 && r.status != 400 && r.status != 401 && r.status != 409 && r.status != 413 &&
      r.status != 422 && r.status != 429)
    std::abort();
  return 0;
}
