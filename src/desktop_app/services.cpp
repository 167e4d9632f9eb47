// What this build runs in the headless mode: the services that exist, and the server routine.
#include <stdexcept>

#include "desktop_app/desktop_app.h"
#include "server_net/runtime_wiring.h"
#include "trackpad/trackpad.h"

namespace desktop_app {

HeadlessOptions default_headless_options() {
  HeadlessOptions o;
  // The trackpad worker; the clipboard bridge, the game controller and the second screen are
  // not part of this build, so their handles stay empty.
  o.starters.trackpad = []() -> trackpad::TrackpadInputHandle {
    auto started = trackpad::start();
    if (!started) throw std::runtime_error(started.error());
    return *started;
  };
  o.run_server = [](server::PairingAdmin admin, std::string addr) { return server::run(std::move(admin), std::move(addr)); };
  return o;
}

}  // namespace desktop_app
