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

// Constant-initialised: usable from any static initialiser.
constinit const RealClock real_clock{};
std::mutex installed_mutex;
std::shared_ptr<const Clock> installed;  // keeps the test clock alive
std::atomic<const Clock*> current{nullptr};  // null: the real clock
}  // namespace

const Clock& clock() {
  const Clock* c = current.load(std::memory_order_acquire);
  return c ? *c : real_clock;
}
// Without a test clock the time is read straight from the system.
std::chrono::steady_clock::time_point steady_now() {
  const Clock* c = current.load(std::memory_order_acquire);
  return c ? c->steady_now() : std::chrono::steady_clock::now();
}
std::chrono::system_clock::time_point system_now() {
  const Clock* c = current.load(std::memory_order_acquire);
  return c ? c->system_now() : std::chrono::system_clock::now();
}

bool clock_is_real() { return current.load(std::memory_order_acquire) == nullptr; }

void set_clock(std::shared_ptr<const Clock> c) {
  std::lock_guard lock(installed_mutex);
  current.store(c.get(), std::memory_order_release);
  // The previous test clock is kept until the next install so readers racing with the swap
  // never see a freed object.
  static std::shared_ptr<const Clock> previous;
  previous = std::move(installed);
  installed = std::move(c);
}

}  // namespace support
