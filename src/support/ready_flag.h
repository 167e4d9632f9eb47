// A ReadyNotifier that becomes ready once and stays ready: a stop request one task sends
// another that waits on several sources (support::wait_any).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "support/ready_notifier.h"

namespace support {

class ReadyFlag final : public ReadyNotifier {
 public:
  // Makes the flag ready and runs every registered waker, on this thread, outside the lock.
  void set();
  bool is_set() const;

  std::uint64_t notify_when_ready(std::function<void()> waker) override;
  bool cancel_notify(std::uint64_t id) override;

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakers_;
};

}  // namespace support
