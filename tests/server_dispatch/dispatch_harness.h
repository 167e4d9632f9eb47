// What the dispatcher tests share: a paired state with recording services installed, the
// pushes and log lines it produced, and a way to run messages through the dispatcher on a
// runtime of its own.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "server_dispatch/dispatcher.h"

namespace dispatch_test {

inline constexpr const char* kPhone = "phone-token";

class DispatchTest : public ::testing::Test {
 public:
  DispatchTest() {
    state.trackpad_input = trackpad;
    state.gamepad_input = gamepad;
    state.clipboard_bridge = clipboard;
  }

  // Installs the recording table; tests may change `services` first to leave entries out.
  void SetUp() override { install(); }
  void install() { installed.emplace(services); }

  // Runs one message through the dispatcher to its end.
  void dispatch(const std::string& text, bool via_cable = false, const std::string& token = kPhone) {
    boost::asio::io_context runtime;
    std::exception_ptr failure;
    bool finished = false;
    boost::asio::co_spawn(runtime, server::handle_client_message(state, token, text, via_cable),
                          [&](std::exception_ptr e) {
                            failure = e;
                            finished = true;
                          });
    runtime.run();
    ASSERT_TRUE(finished);
    if (failure) std::rethrow_exception(failure);
  }

  std::vector<std::string> calls() const { return set.log->entries(); }

  fixtures::TempConfigDir config;  // before the state: the model reads the configuration folder
  fixtures::DispatchServiceSet set;
  server::DispatchServices services = set.table();
  std::optional<fixtures::ScopedDispatchServices> installed;
  server::CompanionState state = fixtures::paired_state(kPhone);
  std::shared_ptr<fixtures::DispatchTrackpad> trackpad = std::make_shared<fixtures::DispatchTrackpad>(set.log);
  std::shared_ptr<fixtures::DispatchGamepad> gamepad = std::make_shared<fixtures::DispatchGamepad>(set.log);
  std::shared_ptr<fixtures::DispatchClipboard> clipboard = std::make_shared<fixtures::DispatchClipboard>(set.log);
  fixtures::PushCollector pushes{state};
  fixtures::LogCapture logs;
};

}  // namespace dispatch_test
