// The system's natural-scrolling setting, which gives the scroll direction a new worker starts
// with. It is read once per process, with the defaults tool.
#pragma once

#include <mutex>

#include "trackpad/geometry.h"

namespace trackpad {

enum class NaturalScrolling { Natural, NotNatural, Undetermined };

// Runs "/usr/bin/defaults read -g com.apple.swipescrolldirection": "1", "yes", "true" (any
// case, surrounding white space ignored) is natural; "0", "no", "false" is not; anything else,
// a failure to run or an unsuccessful exit is undetermined.
NaturalScrolling read_system_natural_scrolling();

// The multipliers of the phone's scroll motion: (-1, 1) when not natural, (1, -1) otherwise.
Point scroll_direction_for(NaturalScrolling setting);

// The setting read at most once: the first caller runs the tool, callers at the same time
// wait for its answer, later callers get it at once.
class SystemScrollDirection {
 public:
  Point get();

 private:
  std::once_flag once_;
  Point direction_{1, -1};
};

// The process's own reading, made when the first worker is built.
Point system_scroll_direction();

}  // namespace trackpad
