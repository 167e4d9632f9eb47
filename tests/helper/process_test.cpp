// The built keelhid binary as a black box: a real child process with pipes on standard input
// and output, the simulated Mac seeded through ORBALUNE_SIM_STATE (with a uhid node that does
// not exist, so the recording sink is used) and its effects read from ORBALUNE_PLATFORM_JOURNAL.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/common.h"

extern char** environ;

using nlohmann::json;

namespace {

constexpr auto patience = std::chrono::seconds(30);

class Helper {
 public:
  Helper(const std::vector<std::string>& args, const json& sim_state) {
    std::filesystem::path seed = dir_.path() / "sim.json";
    sim_state_ = sim_state;
    sim_state_["uhidPath"] = (dir_.path() / "no-uhid").string();
    std::ofstream(seed) << sim_state_.dump();
    journal_ = dir_.path() / "journal.jsonl";
    err_path_ = dir_.path() / "stderr.txt";

    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("ORBALUNE_SIM_STATE=") || v.starts_with("ORBALUNE_PLATFORM_JOURNAL=")) continue;
      env.emplace_back(v);
    }
    env.push_back("ORBALUNE_SIM_STATE=" + seed.string());
    env.push_back("ORBALUNE_PLATFORM_JOURNAL=" + journal_.string());
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> full = {KEELHID_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, KEELHID_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  ~Helper() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads standard output up to the first line break, waiting at most `patience`.
  std::optional<std::string> first_line() {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (stdout_.find('\n') == std::string::npos) {
      if (!read_some(deadline)) return std::nullopt;
    }
    return stdout_.substr(0, stdout_.find('\n'));
  }

  void send(const std::string& text) {
    std::string_view rest(text);
    while (!rest.empty()) {
      ssize_t n = ::write(in_, rest.data(), rest.size());
      ASSERT_GT(n, 0) << std::strerror(errno);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void close_input() {
    ::close(in_);
    in_ = -1;
  }

  // Waits for the exit status; everything the child wrote is then available.
  int exit_status() {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (read_some(deadline)) {
    }
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "keelhid did not exit";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& standard_output() const { return stdout_; }

  std::vector<std::string> error_lines() const {
    std::ifstream in(err_path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::vector<json> journal(std::string_view api = {}) const {
    std::ifstream in(journal_);
    std::vector<json> out;
    for (std::string l; std::getline(in, l);) {
      json e = json::parse(l);
      if (api.empty() || e["api"] == api) out.push_back(std::move(e));
    }
    return out;
  }

  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& e : journal("hid.report")) out.push_back(e["hex"]);
    return out;
  }

 private:
  // Reads what is there; false at the end of standard output or when the time is up.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    stdout_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  fixtures::TempDir dir_;
  json sim_state_;
  std::filesystem::path journal_, err_path_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool exited_ = false;
  std::string stdout_;
};

using Strings = std::vector<std::string>;

}  // namespace

TEST(KeelhidProcess, PointerHelperAnnouncesReadyThenReplaysCommands) {
  Helper h({}, {{"osVersion", "15.1"}});
  // "ready" arrives while standard input is still open and empty.
  EXPECT_EQ(h.first_line(), "ready");
  h.send("{\"type\":\"move\",\"dx\":300,\"dy\":-5}\n");
  h.send("{\"type\":\"scroll\",\"dx\":0,\"dy\":-120}\r\n");
  h.send("{\"type\":\"button\",\"button\":\"right\",\"active\":true}\n");
  h.send("not json\n");
  h.send("{\"type\":\"move\",\"dx\":1,\"keys\":[300]}\n");
  h.send("{\"type\":\"move\",\"dx\":2.5}\n");
  h.send("{\"type\":\"keyboard\",\"modifiers\":1.5}\n");
  h.send("{\"type\":\"jump\"}\n");
  h.send("{\"type\":\"click\"}");  // last line without a line break
  h.close_input();
  EXPECT_EQ(h.exit_status(), 0);
  EXPECT_EQ(h.standard_output(), "ready\n");

  auto created = h.journal("hid.create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["layer"], "HIDVirtualDevice");
  EXPECT_EQ(created[0]["properties"]["product"], "Orbalune Virtual Trackpad");
  EXPECT_EQ(h.journal("hid.activate").size(), 1u);
  EXPECT_EQ(h.reports(), (Strings{"007ffb0000", "007f000000", "002e000000", "0000007800", "0200000000",
                                  "0202000000", "0300000000", "0200000000"}));
  auto errors = h.error_lines();
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with("command failed: ")) << e;
  EXPECT_NE(errors[1].find("keys"), std::string::npos);
  EXPECT_NE(errors[2].find("modifiers"), std::string::npos);
  EXPECT_EQ(h.journal().back()["api"], "hid.destroy");
}

TEST(KeelhidProcess, KeyboardAndControllerModesFromTheArguments) {
  {
    Helper h({"--keyboard"}, json::object());
    EXPECT_EQ(h.first_line(), "ready");
    h.send("{\"type\":\"keyboard\",\"modifiers\":2,\"keys\":[4,5]}\n{\"type\":\"consumer\",\"usage\":233}\n"
           "{\"type\":\"keyboard\",\"keys\":[1,2,3,4,5,6,7,8]}\n{\"type\":\"keyboard\",\"keys\":[256]}\n");
    h.close_input();
    EXPECT_EQ(h.exit_status(), 0);
    EXPECT_EQ(h.journal("hid.create")[0]["properties"]["productID"], 4);
    EXPECT_EQ(h.reports(), (Strings{"010200040500000000", "02e900", "010000010203040506"}));
    auto errors = h.error_lines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("keyboard command failed: ")) << errors[0];
  }
  for (const Strings& args : {Strings{"--keyboard", "--gamepad"}, Strings{"--gamepad", "--keyboard"}}) {
    Helper h(args, json::object());
    EXPECT_EQ(h.first_line(), "ready");
    h.send("{\"type\":\"gamepad\",\"buttons\":[\"dpad_up\",\"dpad_down\",\"a\"],\"rightTrigger\":1.5}\n"
           "{\"type\":\"keyboard\"}\n");
    h.close_input();
    EXPECT_EQ(h.exit_status(), 0);
    EXPECT_EQ(h.journal("hid.create")[0]["properties"]["product"], "Orbalune Virtual Controller");
    EXPECT_EQ(h.reports(), Strings{"810000" + std::string(20, '0') + "ff7f"});
    EXPECT_TRUE(h.error_lines().empty());
  }
}

TEST(KeelhidProcess, OlderSystemsUseTheUserSpaceDevice) {
  Helper h({"--gamepad"}, {{"osVersion", "14.6"}});
  EXPECT_EQ(h.first_line(), "ready");
  h.send("{\"type\":\"move\"}\n{\"dx\":1}\n");
  h.close_input();
  EXPECT_EQ(h.exit_status(), 0);
  auto created = h.journal("hid.create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["layer"], "IOHIDUserDevice");
  EXPECT_EQ(created[0]["properties"]["LocationID"], 0x4F4C4750);
  EXPECT_TRUE(h.journal("hid.activate").empty());
  EXPECT_EQ(h.reports(), (Strings{std::string(30, '0')}));
  auto errors = h.error_lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("legacy gamepad command failed: ")) << errors[0];
}

TEST(KeelhidProcess, InputClosedAtStartStillAnnouncesReadyAndExitsZero) {
  Helper h({}, json::object());
  h.close_input();
  EXPECT_EQ(h.exit_status(), 0);
  EXPECT_EQ(h.standard_output(), "ready\n");
  EXPECT_TRUE(h.error_lines().empty());
  EXPECT_TRUE(h.reports().empty());
}

TEST(KeelhidProcess, RefusedDeviceExitsWithStatus2WithoutReady) {
  struct Case {
    Strings args;
    const char* os;
    const char* line;
  };
  const Case cases[] = {
      {{}, "15.0", "HIDVirtualDevice init returned nil. Missing approved virtual HID entitlement/profile."},
      {{"--keyboard"}, "12.7", "IOHIDUserDevice keyboard init returned nil. Missing approved virtual HID entitlement/profile."},
      {{"--gamepad"}, "15.0", "HIDVirtualDevice gamepad init returned nil. Missing approved virtual HID entitlement/profile."},
  };
  for (const auto& c : cases) {
    Helper h(c.args, {{"osVersion", c.os}, {"failures", {{"hid.create", "not entitled"}}}});
    h.close_input();
    EXPECT_EQ(h.exit_status(), 2);
    EXPECT_EQ(h.standard_output(), "");
    EXPECT_EQ(h.error_lines(), Strings{c.line});
    EXPECT_TRUE(h.journal("hid.create").empty());
  }
}

TEST(KeelhidProcess, RefusedReportsAreReportedAndTheLoopGoesOn) {
  Helper h({}, {{"osVersion", "13.0"}, {"failures", {{"hid.report", "kIOReturnNotPermitted"}}}});
  EXPECT_EQ(h.first_line(), "ready");
  h.send("{\"type\":\"move\",\"dx\":500}\n{\"type\":\"click\"}\n{\"type\":\"move\"}\n");
  h.close_input();
  EXPECT_EQ(h.exit_status(), 0);
  EXPECT_EQ(h.error_lines(), (Strings{"legacy mouse command failed: kIOReturnNotPermitted",
                                      "legacy mouse command failed: kIOReturnNotPermitted"}));
  EXPECT_TRUE(h.reports().empty());
}
