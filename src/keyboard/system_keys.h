// The queue of the trackpad's space-switching gestures (private to keyboard).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "keyboard/output.h"
#include "support/lazy_worker.h"
#include "support/result.h"

namespace keyboard {

// "system_space_left" and "system_space_right" handed to the thread "orbalune-system-gesture"
// (started with the first), at most two waiting.
class GestureQueue {
 public:
  explicit GestureQueue(std::shared_ptr<KeyOutput> out);
  // Errors: "unsupported trackpad system key", "trackpad system-key worker unavailable" (full,
  // or stopped), "could not start trackpad system-gesture worker".
  support::Status queue(std::string_view key);
  void stop() { worker_.stop(); }
  bool started() const { return worker_.started(); }

 private:
  support::LazyWorker<std::string> worker_;
};

}  // namespace keyboard
