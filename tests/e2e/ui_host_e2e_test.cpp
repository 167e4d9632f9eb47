// The test host end to end, in a network namespace of its own: tests/e2e/ui_host.py plays the
// window's web view against orbalune-ui-testhost (its page, its refusals, the commands that
// start the companion server on a P other than 4177, the /ws session the authToken opens, the
// security code against the served certificate, restart_app and SIGTERM).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/common.h"

namespace {

const std::string kHost = std::string(ORBALUNE_BUILD_DIR) + "/orbalune-ui-testhost";
const std::string kScript = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/e2e/ui_host.py";

TEST(UiTestHost, EndToEnd) {
  if (!std::filesystem::exists("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the web view stand-in needs Debian's python3-websockets";
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "this test needs a network namespace of its own (unshare -rn)";
  ASSERT_TRUE(std::filesystem::exists(kHost)) << kHost;
  const auto o = fixtures::run_command("unshare -rn /usr/bin/python3 '" + kScript + "' '" + kHost + "' 2>&1");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output.find("FAIL"), std::string::npos) << o.output;
}

}  // namespace
