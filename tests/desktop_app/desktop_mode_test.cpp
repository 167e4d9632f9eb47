// The desktop mode end to end: the real brisquell-desktop started without the headless switch
// as a child process on 127.0.0.1, its companion server spoken to over HTTP and WebSocket, a
// second launch that hands over to it, SIGTERM and SIGINT that end it through its exit events,
// and a new start after a first instance was killed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "fixtures/common.h"
#include "support/json.h"
#include "support/private_file.h"
#include "support/random.h"

namespace fs = std::filesystem;
using testing_child::ChildProcess;
using testing_child::http_request;
using testing_child::minimal_env;

namespace {

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";
constexpr std::string_view kExitRequested = "exit requested: second screen sessions stopped";
constexpr std::string_view kExit = "exit: second screen sessions stopped";

class DesktopMode : public ::testing::Test {
 protected:
  fixtures::TempDir home;
  fs::path config = home.path() / "config";
  fs::path journal = home.path() / "journal.jsonl";
  std::uint16_t port = testing_child::free_port_block();
  std::uint16_t camera_port = testing_child::free_port_block();
  std::string phone_token = support::new_token();

  void SetUp() override {
    // A phone paired earlier, so the test can open the server's WebSocket as that phone.
    fs::create_directories(config);
    const std::string registry = R"([{"token":")" + phone_token +
                                 R"(","device":{"id":"phone-1","name":"Test Phone","platform":"android","pairedAt":"2026-01-01T00:00:00.000Z"}}])";
    ASSERT_TRUE(support::write_private_file(config / "paired-devices.json", registry));
  }

  std::map<std::string, std::string> env() const {
    return minimal_env({
        {"HOME", home.path().string()},
        {"ORBALUNE_CONFIG_DIR", config.string()},
        {"ORBALUNE_HOST", "127.0.0.1"},
        {"ORBALUNE_PORT", std::to_string(port)},
        {"ORBALUNE_CAMERA_BRIDGE_PORT", std::to_string(camera_port)},
        {"ORBALUNE_PLATFORM_JOURNAL", journal.string()},
        {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (home.path() / "no-usbmuxd").string()},
        {"XDG_CONFIG_HOME", (home.path() / "xdg").string()},
        // The mode without its window (the window's own test runs under a display server).
        {"ORBALUNE_APP_HOST", "simulated"},
    });
  }

  // GET / on the companion server once it takes connections (for up to 20 s).
  testing_child::HttpResult serving(ChildProcess& child) {
    testing_child::HttpResult got;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      got = http_request("127.0.0.1", port, "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(port)}});
      if (got.status != 0) break;
      if (child.wait(std::chrono::milliseconds(0))) break;  // it ended instead
    }
    return got;
  }

  // The window calls in the journal, in order.
  std::vector<std::string> window_calls() const {
    std::vector<std::string> calls;
    auto text = support::read_file(journal);
    if (!text) return calls;
    for (std::size_t pos = 0, eol; (eol = text->find('\n', pos)) != std::string::npos; pos = eol + 1) {
      auto entry = support::json::parse(text->substr(pos, eol - pos));
      const std::string api = entry.at("api");
      if (!api.starts_with("app.window_")) continue;
      EXPECT_EQ(entry.value("label", ""), "main") << entry.dump();
      calls.push_back(api);
    }
    return calls;
  }

  void end_and_expect_clean_exit(ChildProcess& child, int sig) {
    child.signal(sig);
    auto status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "did not end after signal " << sig;
    EXPECT_EQ(*status, 0) << child.err();
    // Both exit events ran, in the framework's order.
    const auto requested = child.err().find(kExitRequested), exited = child.err().find(kExit);
    EXPECT_NE(requested, std::string::npos) << child.err();
    EXPECT_NE(exited, std::string::npos) << child.err();
    EXPECT_LT(requested, exited) << child.err();
    EXPECT_EQ(child.err().find("Sanitizer"), std::string::npos) << child.err();
  }
};

TEST_F(DesktopMode, ServesTakesASecondLaunchAndEndsOnSigterm) {
  ChildProcess first({kBinary}, env());
  auto root = serving(first);
  ASSERT_NE(root.status, 0) << "the companion server never answered\n" << first.err();
  EXPECT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(first.out(), "") << "no headless banner in the desktop mode";

  // The server's WebSocket serves a paired phone: its snapshot lists it.
  ChildProcess phone({"/usr/bin/python3", std::string(ORBALUNE_TEST_SOURCE_DIR) + "/desktop_app/ws_client.py",
                      std::to_string(port), phone_token},
                     minimal_env({}));
  ASSERT_EQ(phone.wait(std::chrono::seconds(30)), 0) << phone.out() << phone.err();
  auto seen = support::json::parse(phone.out());
  bool listed = false;
  for (const auto& d : seen.at("snapshot").at("state").at("devices")) listed = listed || d.at("name") == "Test Phone";
  EXPECT_TRUE(listed) << seen.dump();

  // The instance folder is the user's alone.
  EXPECT_EQ(fixtures::file_mode(config / "instance"), 0700u);
  EXPECT_TRUE(fs::is_socket(config / "instance" / "socket"));

  // A second launch brings the first one's window forward and ends with 0; the first goes on.
  EXPECT_TRUE(window_calls().empty());
  for (int launch = 1; launch <= 2; ++launch) {
    ChildProcess second({kBinary, "--some-argument"}, env());
    auto status = second.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_EQ(*status, 0) << second.err();
    EXPECT_NE(second.err().find("Orbalune is already running"), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find(std::string(kExit)), std::string::npos) << "the second launch set nothing up";
    std::vector<std::string> expected;
    for (int i = 0; i < launch; ++i)
      expected.insert(expected.end(), {"app.window_unminimize", "app.window_show", "app.window_focus"});
    EXPECT_EQ(window_calls(), expected);
  }
  EXPECT_EQ(serving(first).status, 200);

  end_and_expect_clean_exit(first, SIGTERM);
  EXPECT_FALSE(fs::exists(config / "instance" / "socket")) << "a clean end removes its socket";
  // The token of the phone never reaches the log.
  EXPECT_EQ(first.err().find(phone_token), std::string::npos);
}

TEST_F(DesktopMode, AKilledInstanceLeavesASocketThatDoesNotBlockTheNextStart) {
  {
    ChildProcess crashed({kBinary}, env());
    ASSERT_EQ(serving(crashed).status, 200) << crashed.err();
    crashed.signal(SIGKILL);
    ASSERT_TRUE(crashed.wait());
  }
  ASSERT_TRUE(fs::is_socket(config / "instance" / "socket")) << "the killed instance left its socket";

  ChildProcess next({kBinary}, env());
  ASSERT_EQ(serving(next).status, 200) << next.err();
  // It is the instance a later launch finds.
  ChildProcess second({kBinary}, env());
  ASSERT_EQ(second.wait(std::chrono::seconds(30)), 0) << second.err();
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"app.window_unminimize", "app.window_show", "app.window_focus"}));
  end_and_expect_clean_exit(next, SIGINT);
}

TEST_F(DesktopMode, ArgumentsThatOnlyResembleTheHeadlessSwitchStartIt) {
  for (const char* arg : {"--Headless", "--headless=1", "-S", "serve"}) {
    ChildProcess child({kBinary, arg}, env());
    ASSERT_EQ(serving(child).status, 200) << arg << "\n" << child.err();
    EXPECT_EQ(child.out(), "") << arg;
    end_and_expect_clean_exit(child, SIGTERM);
  }
}

// One request and its answer over the program's control socket.
std::string control_request(const fs::path& socket, std::string_view line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = socket.string();
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = std::string(line) + "\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
  }
  ::close(fd);
  return answer;
}

TEST_F(DesktopMode, ServesTheSimulatedMacsControlSocketWhileItRuns) {
  const fs::path socket = home.path() / "sim-control.sock";
  auto with_control = env();
  with_control["ORBALUNE_SIM_CONTROL"] = socket.string();
  ChildProcess child({kBinary}, with_control);
  ASSERT_EQ(serving(child).status, 200) << child.err();
  ASSERT_TRUE(fs::is_socket(socket));
  EXPECT_EQ(fixtures::file_mode(socket), 0600u);
  // A bad line gets its error; the program goes on.
  EXPECT_TRUE(control_request(socket, "{\"op\":").starts_with(R"({"ok":false,"error":"not a JSON request)"));
  EXPECT_EQ(control_request(socket, R"({"op":"inject","event":{"type":5,"x":1919,"y":540,"dx":10,"dy":0}})"),
            R"({"ok":true,"kept":true})");
  EXPECT_EQ(control_request(socket, R"({"op":"clear"})"), R"({"ok":true})");
  end_and_expect_clean_exit(child, SIGTERM);
  EXPECT_FALSE(fs::exists(socket)) << "the program took its socket away";
}

TEST_F(DesktopMode, AnUnusableStartEndsWithStatusOne) {
  // A bad bind address, and a configuration folder that is a file: the mode cannot start.
  auto bad_host = env();
  bad_host["ORBALUNE_HOST"] = "localhost";
  ChildProcess first({kBinary}, bad_host);
  EXPECT_EQ(first.wait(), 1) << first.err();
  EXPECT_NE(first.err().find("ORBALUNE_HOST must be an IP address"), std::string::npos) << first.err();

  auto file_folder = env();
  file_folder["ORBALUNE_CONFIG_DIR"] = (config / "paired-devices.json").string();
  ChildProcess second({kBinary}, file_folder);
  EXPECT_EQ(second.wait(), 1) << second.err();
  EXPECT_NE(second.err().find("could not check for a running Orbalune"), std::string::npos) << second.err();
}

TEST_F(DesktopMode, WithoutADisplayTheWindowCannotBeBuilt) {
#ifndef ORBALUNE_HAS_WINDOW
  GTEST_SKIP() << "this build has no window";
#endif
  auto windowed = env();
  windowed.erase("ORBALUNE_APP_HOST");
  ChildProcess child({kBinary}, windowed);
  EXPECT_EQ(child.wait(), 1) << child.err();
  EXPECT_NE(child.err().find("failed to build Orbalune desktop app: "), std::string::npos) << child.err();
  // Nothing started: no server, no window calls.
  EXPECT_TRUE(window_calls().empty());
}

}  // namespace
