// Linked computers end to end: the scripts under tests/e2e/computers/ build two desktops
// (orbalune-ui-testhost --port 4177), each in a network namespace of its own joined by a bridge
// inside this test's own namespace, and drive them through their commands: links.py pairing,
// listing, unlinking and reset; layout.py the layout and display commands; sessions.py three
// desktops with their sessions, relaying and the shared arrangement; capture.py one pointer and
// keyboard across three desktops through input capture and receiving. inbound.py needs no
// bridge: one desktop on loopback and the fake peer computer
// (tests/fixtures/fake_peer_computer.py --client), which pairs into it as a computer and opens
// its session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/common.h"

namespace {

const std::string kHost = std::string(ORBALUNE_BUILD_DIR) + "/orbalune-ui-testhost";
const std::string kScripts = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/e2e/computers/";

void run_script(const std::string& script) {
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/curl", "/usr/bin/nsenter"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  if (std::system("unshare -n sh -c 'ip link add olprobe type bridge' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "this test needs network namespaces with bridges and veth pairs (root)";
  ASSERT_TRUE(std::filesystem::exists(kHost)) << kHost;
  const auto o = fixtures::run_command("unshare -n /usr/bin/python3 '" + kScripts + script + "' '" + kHost + "' 2>&1");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output.find("FAIL"), std::string::npos) << o.output;
}

TEST(LinkedComputers, AForeignComputerPairsInAndOpensItsSession) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "this test needs network namespaces";
  ASSERT_TRUE(std::filesystem::exists(kHost)) << kHost;
  const std::string peer = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/fixtures/fake_peer_computer.py";
  const auto o = fixtures::run_command("unshare -n /usr/bin/python3 '" + kScripts + "inbound.py' '" + kHost + "' '" +
                                       peer + "' 2>&1");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output.find("FAIL"), std::string::npos) << o.output;
}

TEST(LinkedComputers, EndToEnd) { run_script("links.py"); }

TEST(LinkedComputers, LayoutEndToEnd) { run_script("layout.py"); }

TEST(LinkedComputers, SessionsEndToEnd) { run_script("sessions.py"); }

TEST(LinkedComputers, CaptureEndToEnd) { run_script("capture.py"); }

}  // namespace
