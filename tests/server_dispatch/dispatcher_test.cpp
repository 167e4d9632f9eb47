// The client message dispatcher: entry rules, the message table, and the hand-on to the rows
// of the features that own the types, run against recording doubles of those features.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "fixtures/dispatch_harness.h"
#include "server_dispatch/input_session.h"
#include "server_dispatch/message_types.h"
#include "server/run_context.h"

using namespace std::chrono_literals;
using dispatch_test::DispatchTest;
using dispatch_test::kPhone;
using nlohmann::json;

namespace {

// Errors about a message go to its sender alone.
const std::string kBadMessage =
    R"({"code":"bad_message","message":"Message must be JSON","targetToken":"phone-token","type":"error"})";
const std::string kUnknownMessage =
    R"({"code":"unknown_message","message":"Unsupported message type","targetToken":"phone-token","type":"error"})";

bool has_entry(const std::vector<std::string>& entries, std::string_view prefix) {
  for (const auto& e : entries) {
    if (e.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// ---- Entry rules -----------------------------------------------------------------------------

struct EntryCase {
  const char* name;
  std::string text;
  bool via_cable;
  std::string token;
  std::vector<std::string> pushes;
};

class EntryRules : public DispatchTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryRules, AnswerExactly) {
  const EntryCase& c = GetParam();
  dispatch(c.text, c.via_cable, c.token);
  EXPECT_EQ(pushes.take_texts(), c.pushes);
  EXPECT_FALSE(has_entry(calls(), "trackpad.handle")) << "no row may run";
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, EntryRules,
    ::testing::Values(
        EntryCase{"UnpairedNotJson", "hello", false, "stranger", {}},
        EntryCase{"UnpairedValidMessage", R"({"type":"trackpad.event","event":"move"})", false, "stranger", {}},
        EntryCase{"UnpairedOverCable", "hello", true, "stranger", {}},
        EntryCase{"EmptyToken", "hello", false, "", {}},
        EntryCase{"NotJson", "hello", false, kPhone, {kBadMessage}},
        EntryCase{"EmptyText", "", false, kPhone, {kBadMessage}},
        EntryCase{"TruncatedJson", R"({"type":"trackpad.event")", true, kPhone, {kBadMessage}},
        EntryCase{"InvalidUtf8InString", "{\"type\":\"trackpad.event\",\"x\":\"\xff\"}", false, kPhone, {kBadMessage}},
        EntryCase{"TwoValues", R"({"type":"device.heartbeat"} {})", false, kPhone, {kBadMessage}},
        EntryCase{"CaseDiffers", R"({"type":"Trackpad.Event"})", false, kPhone, {kUnknownMessage}},
        EntryCase{"NumericType", R"({"type":5})", false, kPhone, {kUnknownMessage}},
        EntryCase{"NullType", R"({"type":null})", false, kPhone, {kUnknownMessage}},
        EntryCase{"NoType", R"({"event":"move"})", false, kPhone, {kUnknownMessage}},
        EntryCase{"Array", R"([{"type":"trackpad.event"}])", false, kPhone, {kUnknownMessage}},
        EntryCase{"Number", "42", false, kPhone, {kUnknownMessage}},
        EntryCase{"StringValue", R"("trackpad.event")", false, kPhone, {kUnknownMessage}},
        EntryCase{"LongerName", R"({"type":"trackpad.events"})", false, kPhone, {kUnknownMessage}},
        EntryCase{"TooShortName", R"({"type":"a"})", false, kPhone, {kUnknownMessage}},
        EntryCase{"TooLongName", R"({"type":"computer.control.takeover.x"})", false, kPhone, {kUnknownMessage}},
        EntryCase{"NulInName", std::string("{\"type\":\"trackpad.event\\u0000\"}"), false, kPhone, {kUnknownMessage}},
        EntryCase{"UsbRequestOverCable", R"({"type":"display.usb.request"})", true, kPhone, {kUnknownMessage}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageTypes, EveryNameIsFoundAndOnlyExactly) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < server::kMessageTypeCount; ++i) {
    auto type = static_cast<server::MessageType>(i);
    std::string_view name = server::message_type_name(type);
    names.insert(name);
    ASSERT_EQ(server::find_message_type(name), type) << name;
    std::string upper(name);
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    EXPECT_EQ(server::find_message_type(upper), std::nullopt) << upper;
    EXPECT_EQ(server::find_message_type(name.substr(0, name.size() - 1)), std::nullopt);
    EXPECT_EQ(server::find_message_type(std::string(name) + " "), std::nullopt);
  }
  EXPECT_EQ(names.size(), server::kMessageTypeCount);
}

TEST_F(DispatchTest, EveryTableTypeIsKnownOverBothConnections) {
  for (std::size_t i = 0; i < server::kMessageTypeCount; ++i) {
    const auto type = static_cast<server::MessageType>(i);
    for (bool cable : {false, true}) {
      if (cable && type == server::MessageType::display_usb_request) continue;
      json message = {{"type", server::message_type_name(type)}};
      dispatch(message.dump(), cable);
      for (const auto& push : pushes.take()) {
        EXPECT_NE(push.value("code", ""), "unknown_message") << message.dump() << (cable ? " cable" : " network");
        EXPECT_NE(push.value("code", ""), "bad_message");
      }
    }
  }
}

// ---- Rows served by other modules ------------------------------------------------------------

struct RoutedCase {
  std::string type;
  bool via_cable;
  std::string call;
};

class RoutedRows : public DispatchTest, public ::testing::WithParamInterface<RoutedCase> {};

TEST_P(RoutedRows, ReachTheirModuleWithTheConnectionKind) {
  const RoutedCase& c = GetParam();
  dispatch(json{{"type", c.type}, {"action", "start"}}.dump(), c.via_cable);
  EXPECT_EQ(calls(), std::vector<std::string>{c.call});
  EXPECT_TRUE(pushes.take().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, RoutedRows,
    ::testing::Values(RoutedCase{"display.control", false, "row.screen display.control phone-token network"},
                      RoutedCase{"display.control", true, "row.screen display.control phone-token cable"},
                      RoutedCase{"display.status", true, "row.screen display.status phone-token cable"},
                      RoutedCase{"display.usb.request", false, "row.screen display.usb.request phone-token network"},
                      RoutedCase{"camera.status", false, "row.screen camera.status phone-token network"},
                      RoutedCase{"camera.audio.request", true, "row.screen camera.audio.request phone-token cable"},
                      RoutedCase{"camera.audio.status", false, "row.screen camera.audio.status phone-token network"},
                      RoutedCase{"client.hello", true, "row.computer client.hello phone-token cable"},
                      RoutedCase{"computer.displays.get", false,
                                 "row.computer computer.displays.get phone-token network"},
                      RoutedCase{"computer.pointer", false, "row.computer computer.pointer phone-token network"},
                      RoutedCase{"computer.control.takeover", false,
                                 "row.computer computer.control.takeover phone-token network"},
                      RoutedCase{"computer.route", false, "row.computer computer.route phone-token network"}));

TEST_F(DispatchTest, RowsOfModulesNotInstalledDoNothing) {
  set.other_modules = false;
  install();
  for (const char* type : {"display.control", "camera.status", "client.hello", "computer.key", "computer.peers"}) {
    dispatch(json{{"type", type}}.dump(), true);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(pushes.take().empty());
}

TEST_F(DispatchTest, HeartbeatChangesNothingAndSendsNothing) {
  dispatch(R"({"type":"device.heartbeat","active":true,"command":"next"})");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(server::is_trackpad_input_hot(state));
  EXPECT_FALSE(fixtures::in_trackpad_mode(state, kPhone));
}

TEST_F(DispatchTest, ATypeNoFeatureOfTheProgramOwnsIsIgnored) {
  auto features = set.features();
  std::erase_if(features, [](const auto& f) { return f->name() == "trackpad" || f->name() == "gamepad"; });
  attached.stop();
  state.features.reset();
  attached = fixtures::attach_features(state, features);
  dispatch(R"({"type":"trackpad.event","event":"move"})", true);
  dispatch(R"({"type":"gamepad.mode","active":true})");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(logs.lines().empty()) << "the dispatcher answers for no feature";
  EXPECT_TRUE(pushes.take().empty());
}

TEST_F(DispatchTest, ARowsJsonErrorIsLoggedAndTheSessionGoesOn) {
  struct Throwing final : server::Feature {
    std::string_view name() const override { return "throwing"; }
    void register_rows(server::RowTable& rows) override {
      rows["media.control"] = [](const server::RunContext&, std::string_view, const json& message,
                                 bool) -> boost::asio::awaitable<void> {
        (void)message.at("command").get<int>();
        co_return;
      };
    }
  };
  attached.stop();
  state.features.reset();
  attached = fixtures::attach_features(state, {std::make_shared<Throwing>()});
  EXPECT_NO_THROW(dispatch(R"({"type":"media.control","command":"next"})"));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].rfind("[brisquell] media.control failed: ", 0), 0u) << logs.lines()[0];
}

// ---- Ordering and blocking work --------------------------------------------------------------

// A session's reader: handles its messages one after the other, awaiting each.
boost::asio::awaitable<void> session(server::RunContext ctx, std::string token, std::vector<std::string> messages) {
  for (const auto& m : messages) co_await server::handle_client_message(ctx, token, m, false);
}

TEST_F(DispatchTest, SlowBlockingWorkDelaysTheSameDeviceOnlyAndNeverTheRuntime) {
  fixtures::pair_device(state, "tablet-token", "tablet-1");
  auto gate = std::make_shared<fixtures::Gate>();
  gamepad->activation_gate = gate;

  boost::asio::io_context runtime;  // one thread: a blocked task would stop everything
  const server::RunContext ctx = fixtures::run_context(state);
  boost::asio::co_spawn(runtime,
                        session(ctx, kPhone,
                                {R"({"type":"gamepad.mode","active":true})",
                                 R"({"type":"trackpad.event","event":"move","dx":1})"}),
                        boost::asio::detached);
  std::thread runner([&] { runtime.run(); });
  ASSERT_TRUE(gate->wait_for_arrival());
  boost::asio::co_spawn(runtime, session(ctx, "tablet-token", {R"({"type":"trackpad.event","event":"move","dx":2})"}),
                        boost::asio::detached);
  EXPECT_TRUE(fixtures::eventually([&] { return has_entry(calls(), "trackpad.handle tablet-token"); }))
      << "another device's message must not wait for the controller's activation";
  EXPECT_FALSE(has_entry(calls(), "trackpad.handle phone-token")) << "the same device's next message waits";
  gate->open();
  runner.join();
  auto entries = calls();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().rfind("trackpad.handle phone-token", 0), 0u);
}

}  // namespace
