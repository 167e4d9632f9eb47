// The companion server of this build: the start-up routine wired to the modules that exist
// (pairing, endpoints and status routes, the status page, asset, HTTP trackpad and
// self-revocation routes, the plain and encrypted trackpad lanes, LAN discovery, the DNS
// service advertisement, the dispatcher), the headless entry and the desktop mode's
// start-up record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/state.h"
#include "server_net/runtime.h"
#include "support/result.h"

namespace boost::asio {
class io_context;
}

namespace server {

// Every service this build has. Steps whose owners are not built yet stay empty and are
// skipped: the cable transport start, the OBS client, the speaker worker and the now-playing,
// output-volume and system-metrics pollers. The asset routes make no BlackBerry thumbnails
// (no image scaler is wired). The cable transport and OBS client start at most once per process
// across runs.
RuntimeServices default_runtime_services();

// The headless mode's server routine: run_with_ready with this build's services and no
// readiness callback.
boost::asio::awaitable<support::Status> run(PairingAdmin admin, std::string addr);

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

  // The listening address ("0.0.0.0:4177") and services (default_runtime_services) of the
  // runs started afterwards.
  void set_address(std::string addr);
  void set_services(RuntimeServices services);

  struct Shared {
    std::atomic<bool> ready{false};
    std::atomic<bool> started{false};
    mutable std::mutex error_mutex;
    std::optional<std::string> startup_error;
    std::mutex config_mutex;
    std::string address = "0.0.0.0:4177";
    std::shared_ptr<const RuntimeServices> services;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace server
