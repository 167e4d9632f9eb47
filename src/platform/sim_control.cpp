#include "platform/sim_control.h"

#include <cstdlib>

namespace platform {

struct SimControlServer::State {};

nlohmann::json sim_control_answer(std::string_view) { return {{"ok", false}, {"error", "not yet served"}}; }

SimControlServer::SimControlServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
SimControlServer::~SimControlServer() = default;

support::Result<std::unique_ptr<SimControlServer>> SimControlServer::start(std::string) {
  return support::fail("the simulated Mac's control socket is not served yet");
}

support::Result<std::unique_ptr<SimControlServer>> start_sim_control_from_env() {
  const char* path = std::getenv("ORBALUNE_SIM_CONTROL");
  if (!path || !*path) return std::unique_ptr<SimControlServer>();
  return SimControlServer::start(path);
}

}  // namespace platform
