// The real program under connection floods at an open-file limit of 256, while a phone on
// 127.0.0.1 gets through: 300 idle and slow connections from one peer to both listeners; 300
// connections from one peer that pipeline requests and read none of the answers; 8 peers with
// 32 connections each that drip their request bodies (and bodies that stop or drip get 408). The
// floods and the phone are tests/server_net/flood_peer.py on Debian's python3 (websockets),
// which starts the program under prlimit.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "server_net/harness.h"

namespace {

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";
const std::string kFlood = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/server_net/flood_peer.py";

class ConnectionFlood : public ::testing::TestWithParam<const char*> {};

TEST_P(ConnectionFlood, APhoneGetsThroughWhileOtherPeersFlood) {
  if (harness::run_command("/usr/bin/python3 -c 'import websockets' 2>&1").status != 0)
    GTEST_SKIP() << "the phone needs Debian's python3 with python3-websockets";
  if (!harness::have_program("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  ASSERT_TRUE(std::filesystem::exists(kBinary)) << kBinary;
  auto out = harness::run_command("/usr/bin/python3 '" + kFlood + "' '" + kBinary + "' " + GetParam() + " 2>&1");
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_EQ(out.out.find("FAIL"), std::string::npos) << out.out;
  std::printf("%s", out.out.c_str());
}

// idle: idle and slow request heads; unread: answers nobody reads; drip: bodies a byte at a time.
INSTANTIATE_TEST_SUITE_P(Floods, ConnectionFlood, ::testing::Values("idle", "unread", "drip"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
