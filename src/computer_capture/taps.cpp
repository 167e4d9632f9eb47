// The capture's event taps over the simulated CoreGraphics.
#include "computer_capture/taps.h"

#include <thread>

namespace computer_capture::taps {

struct Tap::Impl {
  Callback callback;
};

std::unique_ptr<Tap> Tap::create(platform::cg::TapLocation, std::uint64_t, Callback) { return nullptr; }
Tap::Tap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tap::~Tap() = default;
bool Tap::add_to_run_loop(bool) { return false; }
void Tap::enable() {}
void run_loop_for(std::chrono::nanoseconds slice) { std::this_thread::sleep_for(slice); }

}  // namespace computer_capture::taps
