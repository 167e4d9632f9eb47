// The capture's gesture sequence behind its own lock. Private to the capture.
#pragma once

#include <mutex>

#include "computer_capture/computer_capture.h"
#include "computer_gesture/computer_gesture.h"

namespace computer_capture {

struct ComputerCapture::GestureCell {
  std::mutex mutex;
  computer_gesture::CaptureSequence sequence;
};

}  // namespace computer_capture
