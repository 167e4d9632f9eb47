// Something a task can wait on without spinning: it either is ready now or calls a waker
// once when it becomes ready. Channels implement it; support/async_wait.h awaits it.
#pragma once

#include <cstdint>
#include <functional>

namespace support {

class ReadyNotifier {
 public:
  virtual ~ReadyNotifier() = default;
  // Returns 0 when already ready (the waker is not kept); otherwise a registration id and the
  // waker will be called exactly once, from whichever thread makes it ready, unless the
  // registration is cancelled first.
  virtual std::uint64_t notify_when_ready(std::function<void()> waker) = 0;
  // True when the registration was still pending and is now removed (its waker will not run).
  virtual bool cancel_notify(std::uint64_t id) = 0;
};

}  // namespace support
