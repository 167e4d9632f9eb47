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
#include "server/run_context.h"

namespace dispatch_test {

inline constexpr const char* kPhone = "phone-token";

class DispatchTest : public ::testing::Test {
 public:
  // The program's trackpad, game controller and clipboard features over recording doubles,
  // and recorded rows of the modules not built here; tests may change `set` and call
  // install() again.
  DispatchTest() { install(); }

  void install() {
    attached.stop();
    state.features.reset();
    state.display_sessions = set.displays;
    attached = fixtures::attach_features(state, set.features());
  }

  // Runs one message through the dispatcher to its end.
  void dispatch(const std::string& text, bool via_cable = false, const std::string& token = kPhone) {
    boost::asio::io_context runtime;
    std::exception_ptr failure;
    bool finished = false;
    const server::RunContext ctx = fixtures::run_context(state);
    boost::asio::co_spawn(runtime, server::handle_client_message(ctx, token, text, via_cable),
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
  fixtures::DispatchFeatureSet set;
  server::CompanionState state = fixtures::paired_state(kPhone);
  std::shared_ptr<fixtures::DispatchTrackpad> trackpad = set.trackpad;
  std::shared_ptr<fixtures::DispatchGamepad> gamepad = set.gamepad;
  std::shared_ptr<fixtures::DispatchClipboard> clipboard = set.clipboard;
  fixtures::PushCollector pushes{state};
  fixtures::LogCapture logs;
  server::AttachedFeatures attached;
};

}  // namespace dispatch_test
