// The real program with the real OBS Studio: tests/e2e/obs_studio.py starts OBS under Xvfb
// with a prepared configuration, an ffmpeg RTMP sink and the program, presses the deck's OBS
// buttons from a phone and reads every effect back from OBS over its own WebSocket client.
#include <gtest/gtest.h>

#include "fixtures/common.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";
const std::string kScript = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/e2e/obs_studio.py";

// The network interfaces of this process's namespace (from /proc/net/dev, which follows the
// namespace, unlike /sys/class/net).
std::vector<std::string> interfaces() {
  std::vector<std::string> names;
  std::ifstream dev("/proc/net/dev");
  std::string line;
  for (int row = 0; std::getline(dev, line); ++row) {
    if (row < 2) continue;  // two header lines
    const auto colon = line.find(':');
    const auto first = line.find_first_not_of(' ');
    if (colon != std::string::npos && first < colon) names.push_back(line.substr(first, colon - first));
  }
  return names;
}

// Why OBS Studio cannot run here, or the empty text.
std::string missing_piece() {
  for (const char* path : {"/usr/bin/obs", "/usr/bin/xvfb-run", "/usr/bin/Xvfb", "/usr/bin/xauth", "/usr/bin/ffmpeg"})
    if (!fs::exists(path)) return std::string(path) + " is missing";
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/usr/lib", ec))
    if (fs::exists(dir.path() / "obs-plugins" / "obs-websocket.so", ec)) return {};
  return "OBS's WebSocket plug-in (obs-plugins/obs-websocket.so) is missing";
}

TEST(ObsStudioEndToEnd, DeckButtonsDriveTheRealOBS) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "the phone needs Debian's /usr/bin/python3";
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the phone and the OBS client need python3-websockets";
  if (const std::string why = missing_piece(); !why.empty())
    GTEST_SKIP() << "OBS Studio cannot start here: " << why
                 << " (Debian packages obs-studio obs-plugins xvfb xauth libgl1-mesa-dri ffmpeg)";
  // OBS asks the network for updates of its service list: it runs only where nothing but
  // loopback exists, as in the test runner's namespace.
  if (interfaces() != std::vector<std::string>{"lo"})
    GTEST_SKIP() << "OBS Studio runs only inside a network namespace whose one interface is loopback "
                    "(scripts/run-tests makes one)";
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;

  const std::string command = "/usr/bin/python3 '" + kScript + "' '" + kBinary + "' 2>&1";
  const auto [status, output] = fixtures::run_command(command);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  std::cout << output;
}

}  // namespace
