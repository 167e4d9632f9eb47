// Arbitrary bytes as the body of POST /trackpad/input from a paired device, through the routes
// of the companion pages feature on the plain listener (content-type, JSON and shape refusals)
// into the batch check and the appliers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "server/feature.h"
#include "server/run_context.h"
#include "server_net/router.h"
#include "server_routes/server_routes.h"
#include "trackpad/trackpad.h"

namespace {

const std::string kToken(64, 'a');

// Takes every event; counts what it was given.
class CountingTrackpad final : public trackpad::TrackpadInput {
 public:
  support::Status handle(const nlohmann::json& message, std::string_view token) override {
    if (!message.is_object() || token != kToken) std::abort();
    ++handled;
    return {};
  }
  void release_stream(std::string_view) override {}
  std::size_t handled = 0;
};

struct Harness {
  std::filesystem::path dir;
  server::CompanionState state;
  std::shared_ptr<CountingTrackpad> trackpad = std::make_shared<CountingTrackpad>();
  server::Router router;
  server::AttachedFeatures attached;

  ~Harness() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Harness() {
    dir = std::filesystem::temp_directory_path() / ("orbalune-fuzz-trackpad-route-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("ORBALUNE_CONFIG_DIR", dir.c_str(), 1);
    state = server::make_bare_state(std::string(64, 'd'));
    auto features = server::attach_features(
        state, {trackpad::feature([t = trackpad]() -> support::Result<trackpad::TrackpadInputHandle> { return t; })});
    if (!features) std::abort();
    attached = std::move(*features);
    {
      auto model = state.lock_model();
      server::Device d;
      d.id = "phone-1";
      d.name = "Phone";
      d.platform = "android";
      d.paired_at = "2026-01-01T00:00:00.000Z";
      model->devices_by_token[kToken] = d;
    }
    // As the runtime builds the plain listener's table. Only /trackpad/input is requested, so
    // the run needs no blocking pool.
    server::RunContext ctx;
    ctx.state = state;
    server::companion_pages_feature()->add_routes(router, server::Listener::plain, ctx);
    router.restrict_browser_access();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  server::HttpRequest req;
  req.method = "POST";
  req.target = "/trackpad/input?token=" + kToken;
  req.headers.add("Host", "127.0.0.1:4177");
  req.headers.add("Content-Type", "application/json");
  req.body.assign(reinterpret_cast<const char*>(data), size);
  req.peer = server::PeerAddress{"127.0.0.1", 40000};
  const std::size_t before = h.trackpad->handled;
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, h.router.dispatch(req), boost::asio::use_future);
  io.run();
  server::HttpResponse r = f.get();
  if (r.status != 204 && r.status != 400 && r.status != 413 && r.status != 422) std::abort();
  // A batch holds at most 16 messages, and a refused one is applied at most in part.
  if (h.trackpad->handled - before > server::kMaxTrackpadBatchMessages) std::abort();
  if (r.status == 422 && h.trackpad->handled != before) std::abort();
  return 0;
}
