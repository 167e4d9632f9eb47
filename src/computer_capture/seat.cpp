// The capture's cursor calls over the simulated CoreGraphics.
#include "computer_capture/seat.h"

namespace computer_capture::seat {

namespace cg = platform::cg;

bool warp(cg::Point point) {
  cg::warp_mouse_cursor_position(point);
  return true;
}

bool associate(bool) { return true; }
bool hide_cursor() { return true; }
bool show_cursor() { return true; }

}  // namespace computer_capture::seat
