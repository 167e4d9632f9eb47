// The real program with an OBS server and a phone: tests/e2e/obs_phone.py on Debian's python3
// starts tests/fixtures/fake_obs.py and the program with an obs.json naming it, and checks
// what the phone sees and what OBS receives. It reports each failed check on its own line.
#include <gtest/gtest.h>

#include "fixtures/common.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";
const std::string kScript = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/e2e/obs_phone.py";

TEST(ObsEndToEnd, PhoneFollowsOBSThroughTheDesktop) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "the phone needs Debian's /usr/bin/python3";
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the phone and the OBS server need python3-websockets";
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;

  const std::string command = "/usr/bin/python3 '" + kScript + "' '" + kBinary + "' 2>&1";
  const auto [status, output] = fixtures::run_command(command);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
}

}  // namespace
