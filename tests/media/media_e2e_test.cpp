// The real program with a phone watching the Mac's media and system figures: a seeded track,
// the volume and play/pause commands, and the system patches, through tests/media/media_phone.py
// on Debian's python3 (websockets) with the phone of tests/e2e/phone.py.
#include <gtest/gtest.h>

#include "fixtures/common.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";
const std::string kPhone = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/media/media_phone.py";

class MediaEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the phone needs Debian's /usr/bin/python3";
    if (std::system("/usr/bin/python3 -c 'import websockets, cryptography' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "the phone needs python3-websockets and python3-cryptography";
    ASSERT_TRUE(std::filesystem::exists(kBinary)) << kBinary;
  }
};

TEST_P(MediaEndToEnd, Scenario) {
  const std::string command = "/usr/bin/python3 '" + kPhone + "' '" + kBinary + "' " + GetParam() + " 2>&1";
  const auto [status, output] = fixtures::run_command(command);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  std::printf("%s", output.c_str());
}

// music: the exact music part of a seeded track and its cover under the hash of its bytes;
// volume_up: two property writes, the stderr line, volumePercent 68; play_pause: command 2 and
// isPlaying false; system: exact system patches from the fixtures, one per second; blackberry:
// the flat reply and the cover's two routes (401, 404, the cover and its 96 x 96 thumbnail);
// lyrics: the lookup, its cache and the larger cover at local fakes of the two web services.
INSTANTIATE_TEST_SUITE_P(Phone, MediaEndToEnd,
                         ::testing::Values("music", "volume_up", "play_pause", "system", "blackberry", "lyrics"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
