// Live control of the simulated Mac for black-box tests: a Unix socket that takes one JSON
// request per line and answers each with one JSON line.
//
//   {"op":"inject","event":{...}}        a hardware event (platform::cg::inject); answered
//                                        {"ok":true,"kept":bool} once every tap has handled it
//   {"op":"set","key":K,"value":V}       platform::sim_set(K, V) -> {"ok":true}
//   {"op":"fail","api":A,"sentence":S,"times":N}
//                                        platform::sim_fail(A, S, N); "times" may be left out
//                                        (0: until cleared) -> {"ok":true}
//   {"op":"clear"}                       platform::sim_clear_failures() -> {"ok":true}
//
// Event keys (all but "type" optional): "type" (the event type number), "x", "y" (its location;
// default the pointer's), "dx", "dy" (integer fields 4 and 5), "keycode", "flags",
// "clickState" (field 1), "scrollX" (double field 97), "scrollY" (double field 96), "subtype",
// "data1", "field110", "field132". A line that is not such a request is answered
// {"ok":false,"error":"..."} and the connection stays open.
//
// The programs that own the simulated Mac (brisquell-desktop, orbalune-ui-testhost) serve the
// socket named by ORBALUNE_SIM_CONTROL while they run.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform {

// The answer to one request line (without the line end), its keys in the order shown above.
nlohmann::ordered_json sim_control_answer(std::string_view line);

// The server: listens on `path` (mode 0600; a stale socket file there is replaced) on a thread
// of its own, "orbalune-sim-control". Destroying it stops and joins that thread, closes the
// connections and removes the socket file.
class SimControlServer {
 public:
  static support::Result<std::unique_ptr<SimControlServer>> start(std::string path);
  ~SimControlServer();
  SimControlServer(const SimControlServer&) = delete;
  SimControlServer& operator=(const SimControlServer&) = delete;

  struct State;

 private:
  explicit SimControlServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The server for ORBALUNE_SIM_CONTROL: nothing when it is unset or empty; an error when the
// socket cannot be served.
support::Result<std::unique_ptr<SimControlServer>> start_sim_control_from_env();

}  // namespace platform
