// The payload of a binary touch packet (kind 4) from a device with a running second screen,
// as the cable session reads it: parsed as JSON and turned into touches or scrolls on the
// device's virtual display in the simulated system. Whatever arrives, the display's state must
// stay sound: the pressure within 0..1, the counters only growing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/sim.h"
#include "server/feature.h"
#include "server/state.h"
#include "server/touch_input.h"
#include "support/json.h"
#include "virtual_display/second_screen.h"
#include "virtual_display/virtual_display.h"

namespace {

constexpr std::string_view kToken = "fuzz-device-token";

// The second screen as the program runs it, with one display; touches reach it through the
// service the cable session hands them to.
struct Harness {
  server::CompanionState state = server::make_bare_state(std::string(64, 'a'));
  server::AttachedFeatures attached;
  std::shared_ptr<server::TouchInput> touches;
  std::shared_ptr<virtual_display::VirtualDisplaySessionManager> displays = virtual_display::make_session_manager();
  Harness() {
    platform::sim_reset();
    auto features = server::attach_features(state, {virtual_display::feature(displays)});
    if (!features) std::abort();
    attached = std::move(*features);
    touches = state.features->services().find<server::TouchInput>();
    virtual_display::VirtualDisplayConfig config;
    config.width = 640;
    config.height = 480;
    if (!touches || !displays->start_session(kToken, config)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  auto before = harness.displays->state_for(kToken);
  auto touch = support::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (touch) harness.touches->touch(kToken, *touch);
  auto after = harness.displays->state_for(kToken);
  if (!before || !after) std::abort();
  const double pressure = (*after)["lastPressure"].get<double>();
  if (!(pressure >= 0 && pressure <= 1)) std::abort();
  if ((*after)["touchEventsProcessed"].get<std::uint64_t>() < (*before)["touchEventsProcessed"].get<std::uint64_t>()) std::abort();
  if ((*after)["scrollEventsProcessed"].get<std::uint64_t>() < (*before)["scrollEventsProcessed"].get<std::uint64_t>()) std::abort();
  return 0;
}
