// The one runner of external programs (the Mac's own tools: open, osascript, defaults, ...).
// A program is run from an argument vector, never through a shell.
//
// Every run journals {"api":"process.run","program":<the program as the caller names it>,
// "args":[...]}. The simulated Mac never looks for the real tool: the state key "programs"
// maps the program text to its outcome:
//   {"exit": n, "stdout": "...", "stderr": "..."}  exits with n (default 0) with that output
//   {"signal": n}                                   ended by signal n
//   {"run": "<executable on this machine>"}         a stand-in that really runs with the same
//                                                   arguments; its status and output are taken,
//                                                   and it is killed after the time limit
//   [ outcome, outcome, ... ]                       used in turn, the last one repeating
// A program not in the map exits 0 with no output. A failure injected for "process.run" means
// the program could not start; its sentence is the error.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform::process {

struct Outcome {
  std::optional<int> exit_code;  // set when the program exited
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;        // the time limit ran out (it was killed)
  std::string stdout_text;
  std::string stderr_text;

  bool success() const { return exit_code == 0; }
};

struct Options {
  std::chrono::milliseconds time_limit{60'000};
};

// Runs the program and waits for it. The error is "could not start" in the system's words.
support::Result<Outcome> run(std::string_view program, std::span<const std::string> args, const Options& options = {});

// Starts the program and does not wait for it (an opener such as "/usr/bin/open"). Journals
// {"api":"process.start","program","args"} as run does. The simulated Mac starts nothing: no
// outcome is looked up and no stand-in runs. A failure injected for "process.start" means the
// program could not start; its sentence is the error.
support::Status start(std::string_view program, std::span<const std::string> args);

// "exit status: N", "signal: N", or "timed out".
std::string status_text(const Outcome& outcome);

}  // namespace platform::process
