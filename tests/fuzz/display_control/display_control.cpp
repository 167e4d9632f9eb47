// Arbitrary text as a "display.control" message from a device on the cable: the start
// parameters read from it, then the row itself through the dispatcher with the second-screen
// feature over the simulated system (displays are created without streaming). Whatever
// arrives, the parameters must plan a display with at least one mode, every push must be valid
// JSON, and no more than five displays may run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/sim.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/state.h"
#include "server_dispatch/dispatcher.h"
#include "support/blocking_pool.h"
#include "support/json.h"
#include "virtual_display/display_manager.h"
#include "virtual_display/second_screen.h"
#include "../paired_state.h"

namespace {

constexpr std::string_view kToken = "fuzz-device-token";

struct Harness {
  std::filesystem::path config_dir = fuzz_support::make_config_dir("display");
  server::CompanionState state = fuzz_support::paired_state(kToken);
  server::TextChannel::Receiver pushes = state.broadcast_tx.subscribe();
  boost::asio::io_context runtime;
  server::RunContext ctx;
  virtual_display::VirtualDisplaySessionManagerHandle sessions = virtual_display::make_session_manager();
  server::AttachedFeatures attached;

  Harness() {
    platform::sim_reset();
    server::FeatureList features = {virtual_display::feature(sessions)};
    auto started = server::attach_features(state, std::move(features));
    if (!started) std::abort();
    attached = std::move(*started);
    sessions->set_frame_broadcaster(nullptr);  // displays without streams: the reader is what is fuzzed
    ctx.state = state;
    ctx.blocking = std::make_shared<support::BlockingPool>();
  }

  ~Harness() {
    std::error_code ec;
    if (!config_dir.empty()) std::filesystem::remove_all(config_dir, ec);
  }

  void run(std::string_view text) {
    boost::asio::co_spawn(runtime, server::handle_client_message(ctx, kToken, text, true), boost::asio::detached);
    runtime.restart();
    runtime.run();
    for (;;) {
      auto r = pushes.try_recv();
      if (r.status == server::TextChannel::Status::Empty || r.status == server::TextChannel::Status::Closed) break;
      if (r.item && !nlohmann::json::accept(*r.item)) std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = support::parse_json(text); message && message->is_object()) {
    const auto config = virtual_display::config_from_start_message(*message);
    const auto plan = virtual_display::plan_display(config, 1);
    if (plan.modes.empty() || plan.effective_scale <= 0) std::abort();
    if (plan.hidpi != (config.scale_factor > 1)) std::abort();
  }
  // The row itself, as a "display.control" message whatever the text's own type.
  auto message = support::parse_json(text);
  if (message && message->is_object()) {
    (*message)["type"] = "display.control";
    harness.run(message->dump());
  } else {
    harness.run(text);
  }
  if (harness.sessions->active_count() > virtual_display::kMaxDisplays) std::abort();
  return 0;
}
