// The real program under a connection flood: with its open-file limit at 256, 300 idle and
// slow connections from 127.0.0.2 to both listeners leave a phone on 127.0.0.1 able to pair,
// open its WebSocket and get its snapshot. The flood and the phone are
// tests/server_net/flood_peer.py on Debian's python3 (websockets), which starts the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "server_net/harness.h"

namespace {

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";
const std::string kFlood = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/server_net/flood_peer.py";

TEST(ConnectionFlood, APhonePairsAndGetsItsSnapshotWhileAnotherPeerFloods) {
  if (harness::run_command("/usr/bin/python3 -c 'import websockets' 2>&1").status != 0)
    GTEST_SKIP() << "the phone needs Debian's python3 with python3-websockets";
  if (!harness::have_program("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  ASSERT_TRUE(std::filesystem::exists(kBinary)) << kBinary;
  auto out = harness::run_command("/usr/bin/python3 '" + kFlood + "' '" + kBinary + "' 2>&1");
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_EQ(out.out.find("FAIL"), std::string::npos) << out.out;
  std::printf("%s", out.out.c_str());
}

}  // namespace
