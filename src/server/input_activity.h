// Whether a device is driving this Mac right now. Trackpad and keyboard input count as hot for a
// few seconds after they arrive; while input is hot, work that could delay it (media and system
// figures, bulk cable traffic) waits. The trackpad feature offers it through the service
// registry; whoever marks input or holds work back finds it there by this type.
#pragma once

#include <chrono>

namespace server {

// How long input stays hot after the last trackpad or keyboard input.
inline constexpr std::chrono::seconds kInputHotWindow{3};

class InputActivity {
 public:
  virtual ~InputActivity() = default;
  // Input arrived now: hot for the next kInputHotWindow.
  virtual void mark() = 0;
  // True while the hot window lies ahead.
  virtual bool hot() const = 0;
};

}  // namespace server
