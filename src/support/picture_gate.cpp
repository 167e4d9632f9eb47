#include "support/picture_gate.h"

#include <algorithm>

namespace support {

PictureGate::PictureGate(unsigned large_at_once, std::uint64_t large_pixels)
    : large_at_once_(std::max(1u, large_at_once)), large_pixels_(large_pixels) {}

PictureGate::Pass PictureGate::enter(std::uint64_t pixels) {
  std::unique_lock lock(slots_->mutex);
  ++slots_->decodes;
  if (pixels <= large_pixels_) return std::make_shared<int>(0);
  slots_->freed.wait(lock, [&] { return slots_->out < large_at_once_; });
  slots_->most_out = std::max(slots_->most_out, ++slots_->out);
  // The pass gives its slot back when the last copy goes.
  return std::shared_ptr<void>(new int(0), [slots = slots_](void* held) {
    delete static_cast<int*>(held);
    {
      std::lock_guard back(slots->mutex);
      --slots->out;
    }
    slots->freed.notify_one();
  });
}

std::uint64_t PictureGate::decodes() const {
  std::lock_guard lock(slots_->mutex);
  return slots_->decodes;
}

unsigned PictureGate::large_out() const {
  std::lock_guard lock(slots_->mutex);
  return slots_->out;
}

unsigned PictureGate::most_large_out() const {
  std::lock_guard lock(slots_->mutex);
  return slots_->most_out;
}

}  // namespace support

