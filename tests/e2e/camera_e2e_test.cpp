// Phones as webcams through the real program: tests/e2e/camera_phone.py pairs two phones over
// WebSockets, streams a libx264 stream made by ffmpeg as camera packets and reads the frame
// server like the camera extension does (exact headers, pixels matching ffmpeg's own decode);
// a second phone is refused the camera, and a slice of a missing picture parameter set brings
// exactly one keyframe request.
#include <gtest/gtest.h>

#include "fixtures/common.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";
const std::string kPhones = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/e2e/camera_phone.py";

TEST(CameraEndToEnd, PhoneStreamsToTheFrameReader) {
  if (!std::filesystem::exists("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the phones need Debian's python3 with python3-websockets";
  if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") != 0)
    GTEST_SKIP() << "the camera stream is made by ffmpeg with libx264";
  const std::string command = "/usr/bin/python3 '" + kPhones + "' '" + kBinary + "' 2>&1";
  const auto [status, output] = fixtures::run_command(command);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  std::printf("%s", output.c_str());
}

}  // namespace
