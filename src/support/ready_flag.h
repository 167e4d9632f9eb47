// A ReadyNotifier that becomes ready and stays ready until it is cleared: a stop request one
// task sends another that waits on several sources (support::wait_any), or a deadline that is
// armed again and again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "support/ready_notifier.h"

namespace support {

class ReadyFlag final : public ReadyNotifier {
 public:
  // Makes the flag ready and runs every registered waker, on this thread, outside the lock.
  void set();
  bool is_set() const;
  // Makes the flag not ready again and returns the new generation. A set(generation) of an
  // earlier generation, one that was on its way when the flag was cleared, then does nothing.
  std::uint64_t clear();
  void set(std::uint64_t generation);

  std::uint64_t notify_when_ready(std::function<void()> waker) override;
  bool cancel_notify(std::uint64_t id) override;

 private:
  // Sets the flag unless it is set, or `generation` is given and is not the current one.
  void set_if(std::optional<std::uint64_t> generation);

  mutable std::mutex mutex_;
  bool set_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakers_;
};

}  // namespace support
