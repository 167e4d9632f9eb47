// A phone as the computer's microphone and speaker through the real program:
// tests/e2e/camera_audio_phone.py pairs two phones, plays the camera source's microphone into
// the simulated audio server (which loads the real OrbaluneAudio plug-in) and checks the
// samples it read, and receives the speaker's packets.
#include <gtest/gtest.h>

#include "fixtures/common.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";
const std::string kPlugIn = std::string(ORBALUNE_BUILD_DIR) + "/OrbaluneAudio.so";
const std::string kPhones = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/e2e/camera_audio_phone.py";

TEST(CameraAudioEndToEnd, MicrophoneAndSpeakerOfTheCameraPhone) {
  if (!std::filesystem::exists("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the phones need Debian's python3 with python3-websockets";
  if (!std::filesystem::exists(kPlugIn)) GTEST_SKIP() << "this build has no OrbaluneAudio plug-in";
  const std::string command = "/usr/bin/python3 '" + kPhones + "' '" + kBinary + "' 2>&1";
  const auto [status, output] = fixtures::run_command(command);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  std::printf("%s", output.c_str());
}

}  // namespace
