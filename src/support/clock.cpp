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

// Never destroyed (and set up before any dynamic initialisation): worker threads may still
// read the clock while the process exits.
union NeverDestroyed {
  constexpr NeverDestroyed() : clock() {}
  ~NeverDestroyed() {}
  RealClock clock;
};
constinit NeverDestroyed real_storage;
const RealClock& real_clock = real_storage.clock;
std::mutex installed_mutex;
std::shared_ptr<const Clock> installed;      // keeps the test clock alive
std::atomic<const Clock*> current{&real_clock};
}  // namespace

const Clock& clock() { return *current.load(std::memory_order_acquire); }
std::chrono::steady_clock::time_point steady_now() { return clock().steady_now(); }
std::chrono::system_clock::time_point system_now() { return clock().system_now(); }

void set_clock(std::shared_ptr<const Clock> c) {
  std::lock_guard lock(installed_mutex);
  current.store(c ? c.get() : &real_clock, std::memory_order_release);
  // The previous test clock is kept until the next install so readers racing with the swap
  // never see a freed object.
  static std::shared_ptr<const Clock> previous;
  previous = std::move(installed);
  installed = std::move(c);
}

}  // namespace support
