// Second-screen touches: the "touch.input" row through the real client-message dispatcher, and
// the touches of the cable and the fast lane through the service the second screen offers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/touch_input.h"
#include "server_dispatch/dispatcher.h"
#include "virtual_display/second_screen.h"

namespace {

using nlohmann::json;

constexpr const char* kTouchPhone = "phone-token";

class Touches : public ::testing::Test {
 protected:
  Touches() { attached = fixtures::attach_features(state, {virtual_display::feature(displays)}); }

  std::shared_ptr<server::TouchInput> touches() const {
    auto found = state.features->services().find<server::TouchInput>();
    EXPECT_TRUE(found);
    return found;
  }

  void dispatch(const std::string& text, bool via_cable) {
    boost::asio::io_context runtime;
    const server::RunContext ctx = fixtures::run_context(state);
    boost::asio::co_spawn(runtime, server::handle_client_message(ctx, kTouchPhone, text, via_cable),
                          [](std::exception_ptr e) {
                            if (e) std::rethrow_exception(e);
                          });
    runtime.run();
  }

  fixtures::TempConfigDir config;
  std::shared_ptr<fixtures::CallLog> log = std::make_shared<fixtures::CallLog>();
  std::shared_ptr<fixtures::DispatchDisplays> displays = std::make_shared<fixtures::DispatchDisplays>(log);
  server::CompanionState state = fixtures::paired_state(kTouchPhone);
  fixtures::PushCollector pushes{state};
  server::AttachedFeatures attached;
};

// ---- Touches on a second screen ------------------------------------------------------------

struct TouchCase {
  const char* name;
  std::string message;
  std::vector<std::string> calls;
};

class TouchInput : public Touches, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(TouchInput, BecomesScrollOrTouchCallsOnTheDisplay) {
  displays->add_display(kTouchPhone);
  touches()->touch(kTouchPhone, json::parse(GetParam().message));
  EXPECT_EQ(log->entries(), GetParam().calls);
  EXPECT_TRUE(pushes.take().empty());
}

const std::string kThree = R"("touches":[{"x":1,"y":2},{"x":3,"y":4,"pressure":0.25},{"x":5,"y":6}])";

INSTANTIATE_TEST_SUITE_P(
    SecondScreen, TouchInput,
    ::testing::Values(
        TouchCase{"ScrollDeltaWinsOverAction", R"({"scrollDeltaY":3,"action":"down","touches":[{"x":1}]})",
                  {"display.scroll phone-token 0.0 3.0"}},
        TouchCase{"ScrollByTouchType", R"({"touchType":"scroll","scrollDeltaX":"a"})",
                  {"display.scroll phone-token 0.0 0.0"}},
        TouchCase{"ScrollByType", R"({"type":"scroll","scrollDeltaX":1.5,"scrollDeltaY":-2})",
                  {"display.scroll phone-token 1.5 -2.0"}},
        TouchCase{"ScrollByAction", R"({"action":"scroll"})", {"display.scroll phone-token 0.0 0.0"}},
        TouchCase{"ScrollKeyWithNull", R"({"scrollDeltaX":null})", {"display.scroll phone-token 0.0 0.0"}},
        TouchCase{"FirstPresentKeyDecidesAndIsNotText", R"({"action":5,"touchType":"down","touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token move 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"TouchTypeWhenNoAction", R"({"touchType":"down","touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token down 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"TypeIsTheLastChoice", R"({"type":"touch.input","touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token touch.input 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"NoActionKeyIsAMove", R"({"touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token move 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"SequenceDeliversOnlyTheFirst", R"({"action":"move","seq":42,)" + kThree + "}",
                  {"display.touch phone-token move 1.0 2.0 1.0 button=- seq=42"}},
        TouchCase{"WithoutSequenceAllInOrder", R"({"action":"move",)" + kThree + "}",
                  {"display.touch phone-token move 1.0 2.0 1.0 button=- seq=-",
                   "display.touch phone-token move 3.0 4.0 0.25 button=- seq=-",
                   "display.touch phone-token move 5.0 6.0 1.0 button=- seq=-"}},
        TouchCase{"NegativeSequenceIsNone", R"({"action":"up","seq":-1,"touches":[{"x":1,"y":2},{"x":3,"y":4}]})",
                  {"display.touch phone-token up 1.0 2.0 1.0 button=- seq=-",
                   "display.touch phone-token up 3.0 4.0 1.0 button=- seq=-"}},
        TouchCase{"FractionalSequenceIsNone", R"({"action":"up","seq":1.5,"touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token up 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"TextSequenceIsNone", R"({"action":"up","seq":"7","touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token up 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"SequenceWithNoTouches", R"({"action":"down","seq":3,"touches":[]})", {}},
        TouchCase{"TouchesNotAnArray", R"({"action":"down","touches":{"x":1,"y":2}})", {}},
        TouchCase{"NoTouches", R"({"action":"down"})", {}},
        TouchCase{"ButtonAndFieldDefaults",
                  R"({"action":"down","button":"right","touches":[{"x":"1","pressure":"hard"},7]})",
                  {"display.touch phone-token down 0.0 0.0 1.0 button=right seq=-",
                   "display.touch phone-token down 0.0 0.0 1.0 button=right seq=-"}},
        TouchCase{"ButtonNotText", R"({"action":"down","button":2,"touches":[{"x":1,"y":2}]})",
                  {"display.touch phone-token down 1.0 2.0 1.0 button=- seq=-"}},
        TouchCase{"NotAnObject", R"([{"action":"down","touches":[{"x":1,"y":2}]}])", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Touches, TouchesOfATokenWithoutDisplayAreIgnored) {
  displays->add_display("tablet-token");
  touches()->touch(kTouchPhone, json::parse(R"({"action":"down","touches":[{"x":1,"y":2}]})"));
  touches()->touch(kTouchPhone, json::parse(R"({"scrollDeltaY":3})"));
  EXPECT_TRUE(log->entries().empty());
}

TEST_F(Touches, BeforeTheFeatureAttachesTouchesReachNoDisplay) {
  server::CompanionState bare = fixtures::paired_state(kTouchPhone);
  bare.features = std::make_shared<const server::Features>(server::FeatureList{virtual_display::feature(displays)});
  displays->add_display(kTouchPhone);
  auto service = bare.features->services().find<server::TouchInput>();
  ASSERT_TRUE(service);
  service->touch(kTouchPhone, json::parse(R"({"scrollDeltaY":3})"));
  EXPECT_TRUE(log->entries().empty());
}

TEST_F(Touches, TheTouchRowAppliesOverACableOnly) {
  displays->add_display(kTouchPhone);
  const std::string touch = R"({"type":"touch.input","action":"down","touches":[{"x":10,"y":20}]})";
  dispatch(touch, false);
  EXPECT_TRUE(log->entries().empty());
  dispatch(touch, true);
  EXPECT_EQ(log->entries(), std::vector<std::string>{"display.touch phone-token down 10.0 20.0 1.0 button=- seq=-"});
  EXPECT_TRUE(pushes.take().empty());
}

}  // namespace
