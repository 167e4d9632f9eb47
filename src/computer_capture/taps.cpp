// The capture's event taps over the simulated CoreGraphics.
#include "computer_capture/taps.h"

namespace computer_capture::taps {

namespace cg = platform::cg;

struct Tap::Impl {
  cg::EventTapRef tap;
  cg::RunLoopSourceRef source;
  cg::RunLoopRef loop;

  ~Impl() {
    // The source leaves the loop before the tap is released.
    if (source && loop) cg::run_loop_remove_source(*loop, *source);
    source.reset();
    tap.reset();
  }
};

std::unique_ptr<Tap> Tap::create(cg::TapLocation location, std::uint64_t mask, Callback callback) {
  auto tap = cg::tap_create(location, mask, [callback = std::move(callback)](cg::EventType type, cg::Event& event) {
    return callback(static_cast<std::uint32_t>(type), event) ? cg::TapDecision::Keep : cg::TapDecision::Drop;
  });
  if (!tap) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->tap = std::move(*tap);
  return std::unique_ptr<Tap>(new Tap(std::move(impl)));
}

Tap::Tap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tap::~Tap() = default;

bool Tap::add_to_run_loop(bool) {
  auto source = cg::run_loop_source_create(*impl_->tap);
  if (!source) return false;
  impl_->loop = cg::run_loop_current();
  if (!impl_->loop) return false;
  impl_->source = std::move(*source);
  cg::run_loop_add_source(*impl_->loop, *impl_->source);
  return true;
}

void Tap::enable() { cg::tap_enable(*impl_->tap, true); }

void run_loop_for(std::chrono::nanoseconds slice) {
  (void)cg::run_loop_run(std::chrono::duration<double>(slice).count());
}

}  // namespace computer_capture::taps
