#include "support/clock.h"

#include <atomic>
#include <mutex>

namespace support {
namespace {
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
};

// Never destroyed: worker threads that live until the process ends read the clock while
// static objects are being destroyed at exit.
const Clock& real_clock() {
  static const Clock* c = new RealClock;
  return *c;
}
std::mutex installed_mutex;
std::shared_ptr<const Clock> installed;  // keeps the test clock alive
std::atomic<const Clock*> current{nullptr};  // null: the real clock
}  // namespace

const Clock& clock() {
  const Clock* c = current.load(std::memory_order_acquire);
  return c ? *c : real_clock();
}
std::chrono::steady_clock::time_point steady_now() { return clock().steady_now(); }
std::chrono::system_clock::time_point system_now() { return clock().system_now(); }

void set_clock(std::shared_ptr<const Clock> c) {
  std::lock_guard lock(installed_mutex);
  current.store(c ? c.get() : nullptr, std::memory_order_release);
  // The previous test clock is kept until the next install so readers racing with the swap
  // never see a freed object.
  static std::shared_ptr<const Clock> previous;
  previous = std::move(installed);
  installed = std::move(c);
}

}  // namespace support
