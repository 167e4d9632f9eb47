// Where the shared pointer goes when it leaves a computer's rectangle: the computer it enters,
// the place along the entered edge and what is left of the motion. The operations that compute
// it are ComputerLayout::handoff and ComputerLayout::handoff_on_monitors (layout.h).
#pragma once

#include <string>
#include <string_view>

namespace computer_control {

// The side of the source rectangle the pointer leaves by. The pointer enters the target by the
// opposite side: Left enters at the target's right side, Right at its left, Top at its bottom,
// Bottom at its top.
enum class LayoutEdge { Left, Right, Top, Bottom };

// "Left", "Right", "Top", "Bottom".
std::string_view edge_name(LayoutEdge edge);
LayoutEdge opposite(LayoutEdge edge);

struct LayoutHandoff {
  // The computer entered; "local" when the pointer comes back to this computer.
  std::string computer_id;
  // Where along the entered edge (0 to 1): a fraction of the target's height for Left and Right,
  // of its width for Top and Bottom, from its top or left end.
  double position = 0;
  // The motion left after the crossing, as a magnitude in fractions of the source rectangle
  // along the crossing axis.
  double remaining = 0;
  LayoutEdge edge = LayoutEdge::Right;

  friend bool operator==(const LayoutHandoff&, const LayoutHandoff&) = default;
};

}  // namespace computer_control
