// The capture's cursor calls over the simulated CoreGraphics.
#include "computer_capture/seat.h"

namespace computer_capture::seat {

namespace cg = platform::cg;

bool warp(cg::Point point) { return cg::warp_mouse_cursor_position(point) == 0; }
bool associate(bool connected) { return cg::associate_mouse_and_cursor(connected) == 0; }
bool hide_cursor() { return cg::display_hide_cursor(cg::main_display_id()) == 0; }
bool show_cursor() { return cg::display_show_cursor(cg::main_display_id()) == 0; }

}  // namespace computer_capture::seat
