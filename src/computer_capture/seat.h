// The few cursor calls of the capture, over the simulated CoreGraphics: each answers whether
// the system did it. Private to the capture.
#pragma once

#include "platform/cg.h"

namespace computer_capture::seat {

bool warp(platform::cg::Point point);
// Couples (true) or uncouples (false) the cursor from mouse motion.
bool associate(bool connected);
// Hides or shows the cursor on the main display.
bool hide_cursor();
bool show_cursor();

}  // namespace computer_capture::seat
