// The capture's event taps on the calling thread's run loop. Private to the capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/cg.h"

namespace computer_capture::taps {

// Answers true to let the event go on, false to drop it.
using Callback = std::function<bool(std::uint32_t type, const platform::cg::Event& event)>;

class Tap {
 public:
  // A tap at the head of `location` for the event types of `mask`; null when the system
  // refuses it.
  static std::unique_ptr<Tap> create(platform::cg::TapLocation location, std::uint64_t mask, Callback callback);
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;
  // Takes the source off the run loop and releases the tap.
  ~Tap();

  // Creates the tap's run-loop source and adds it to this thread's run loop (in the common
  // modes, or the default mode); false when there is no source or no run loop.
  bool add_to_run_loop(bool common_modes);
  void enable();

  struct Impl;

 private:
  explicit Tap(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs this thread's run loop in the default mode for `slice`, handing queued events to its taps.
void run_loop_for(std::chrono::nanoseconds slice);

}  // namespace computer_capture::taps
