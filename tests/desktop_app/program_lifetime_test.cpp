// The whole program's features started and ended twice in one process, through the same path
// as the headless mode: every thread they started is joined by the end (nothing left running),
// and LeakSanitizer finds nothing left behind when the test binary exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "desktop_app/desktop_app.h"
#include "fixtures/common.h"

namespace fs = std::filesystem;

namespace {

// The names of this process's threads, one per line.
std::string thread_names() {
  std::string names;
  for (const auto& name : fixtures::thread_names()) names += name + "\n";
  return names;
}

// Runs the headless mode on its own thread until its plain listener answers, then ends it as
// SIGTERM does; true when it ended without an error.
bool run_once(std::uint16_t port) {
  std::ostringstream out;
  desktop_app::HeadlessOptions options = desktop_app::default_headless_options();
  options.out = &out;
  bool ok = false;
  std::thread mode([&] { ok = static_cast<bool>(desktop_app::run_headless_server(options)); });
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !answered && std::chrono::steady_clock::now() < until;) {
    answered = testing_child::http_request("127.0.0.1", port, "GET", "/pair",
                                           {{"Host", "127.0.0.1:" + std::to_string(port)}})
                   .status != 0;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The mode's signal set catches it; the process is not ended.
  ::kill(::getpid(), SIGTERM);
  mode.join();
  EXPECT_TRUE(answered) << "the server never answered:\n" << out.str();
  return ok;
}

TEST(ProgramLifetime, TheWholeProgramStartsAndEndsTwiceLeavingNoThreadRunning) {
  fixtures::TempDir home;
  const std::uint16_t port = testing_child::free_port_block();
  ::setenv("ORBALUNE_CONFIG_DIR", (home.path() / "config").c_str(), 1);
  ::setenv("ORBALUNE_HOST", "127.0.0.1", 1);
  ::setenv("ORBALUNE_PORT", std::to_string(port).c_str(), 1);
  ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (home.path() / "no-usbmuxd").string()).c_str(), 1);
  ::setenv("ORBALUNE_CAMERA_BRIDGE_PORT", std::to_string(testing_child::free_port_block()).c_str(), 1);

  const int before = fixtures::threads_named();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    EXPECT_TRUE(run_once(port));
    EXPECT_EQ(fixtures::threads_named(), before) << "a thread the program started is still running:\n" << thread_names();
  }
}

}  // namespace
