// The system's natural-scrolling setting, which gives the scroll direction a new worker starts
// with. Each worker reads it once, when it is built, with the defaults tool.
#pragma once

#include "trackpad/geometry.h"

namespace trackpad {

enum class NaturalScrolling { Natural, NotNatural, Undetermined };

// Runs "/usr/bin/defaults read -g com.apple.swipescrolldirection": "1", "yes", "true" (any
// case, surrounding white space ignored) is natural; "0", "no", "false" is not; anything else,
// a failure to run or an unsuccessful exit is undetermined.
NaturalScrolling read_system_natural_scrolling();

// The multipliers of the phone's scroll motion: (-1, 1) when not natural, (1, -1) otherwise.
Point scroll_direction_for(NaturalScrolling setting);

// The direction the system's setting gives now (the tool is run once per call).
Point system_scroll_direction();

}  // namespace trackpad
