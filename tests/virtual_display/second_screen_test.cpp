// The second screen through the client-message dispatcher: the display rows, touches, the
// session list, the end of a cable connection, the desktop's operations and the preference.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "cable_transport/cable_transport.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/dispatcher.h"
#include "server_dispatch/input_session.h"
#include "virtual_display/second_screen.h"

namespace {

using nlohmann::json;
using namespace virtual_display;

constexpr const char* kPhone = "phone-token";

void dispatch(const server::CompanionState& state, const json& message, bool via_cable = true,
              const std::string& token = kPhone) {
  boost::asio::io_context runtime;
  const server::RunContext ctx = fixtures::run_context(state);
  const std::string text = message.dump();
  boost::asio::co_spawn(runtime, server::handle_client_message(ctx, token, text, via_cable), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  runtime.run();
}

// The cable transport as the second screen sees it: the accessory requests it got and the
// display count registered with it.
struct FakeCable final : cable_transport::AndroidAccessoryRequests {
  void request_accessory_mode() override { ++requests; }
  void set_display_count(std::function<std::size_t()> c) override {
    std::lock_guard lock(mutex);
    counter = std::move(c);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return counter ? counter() : 0;
  }
  int requests = 0;
  std::mutex mutex;
  std::function<std::size_t()> counter;
};

std::shared_ptr<server::Feature> cable_feature(std::shared_ptr<FakeCable> cable) {
  struct Offer final : server::Feature {
    explicit Offer(std::shared_ptr<FakeCable> c) : cable(std::move(c)) {}
    std::string_view name() const override { return "cable"; }
    void provide(server::ServiceRegistry& services) override {
      services.provide<cable_transport::AndroidAccessoryRequests>(cable);
    }
    std::shared_ptr<FakeCable> cable;
  };
  return std::make_shared<Offer>(std::move(cable));
}

// Threads of this process that stream a display ("orbalune-screen-...").
int screen_threads() { return fixtures::threads_named("orbalune-screen"); }

class SecondScreenTest : public ::testing::Test {
 protected:
  SecondScreenTest() {
    platform::sim_reset();
    platform::journal_clear();
    attached = fixtures::attach_features(state, {feature(sessions)});
  }
  ~SecondScreenTest() override {
    sessions->stop_all();
    platform::sim_reset();
  }

  void dispatch(const json& message, bool via_cable = true, const std::string& token = kPhone) {
    ::dispatch(state, message, via_cable, token);
  }
  std::vector<json> take() { return pushes.take(); }

  fixtures::TempConfigDir config;
  VirtualDisplaySessionManagerHandle sessions = make_session_manager();
  server::CompanionState state = fixtures::paired_state(kPhone);
  fixtures::PushCollector pushes{state};
  fixtures::LogCapture logs;
  server::AttachedFeatures attached;
};

TEST_F(SecondScreenTest, OverTheNetworkEveryControlIsRefused) {
  for (const json& message : {json{{"type", "display.control"}, {"action", "start"}}, json{{"type", "display.control"}}}) {
    dispatch(message, false);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], json::parse(R"({"type":"display.status","targetToken":"phone-token","active":false,
        "error":"usb_required","message":"Second Screen supports USB connections only."})"));
  }
  EXPECT_EQ(sessions->active_count(), 0u);
}

TEST_F(SecondScreenTest, StartOverTheCableRepliesAndPushesTheList) {
  dispatch({{"type", "display.control"}, {"action", "start"}, {"width", 1668}, {"height", 2388},
            {"orientation", "landscape"}, {"deviceModel", "iPad"}});
  auto out = take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["targetToken"], kPhone);
  EXPECT_EQ(out[0]["active"], true);
  EXPECT_EQ(out[0]["state"]["width"], 2388);
  EXPECT_EQ(out[0]["state"]["height"], 1668);
  EXPECT_EQ(out[0]["state"]["deviceModel"], "iPad");
  EXPECT_EQ(out[1]["desktopOnly"], true);
  EXPECT_EQ(out[1]["maxDisplays"], 5);
  EXPECT_EQ(out[1]["usbOnly"], true);
  EXPECT_EQ(out[1]["active"], true);
  ASSERT_EQ(out[1]["sessions"].size(), 1u);
  EXPECT_EQ(out[1]["sessions"][0]["sessionId"], kPhone);
  EXPECT_EQ(out[1]["sessions"][0]["deviceId"], "phone-1");
  EXPECT_EQ(out[1]["sessions"][0]["state"], out[0]["state"]);

  dispatch({{"type", "display.status"}});
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["active"], true);
  EXPECT_EQ(out[0]["usbOnly"], true);

  dispatch({{"type", "display.control"}, {"action", "stop"}});
  out = take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], json::parse(R"({"type":"display.status","targetToken":"phone-token","active":false})"));
  EXPECT_EQ(out[1]["active"], false);
  EXPECT_EQ(out[1]["sessions"], json::array());
  dispatch({{"type", "display.status"}}, false);
  out = take();
  EXPECT_EQ(out[0]["state"], nullptr);
  EXPECT_EQ(out[0]["active"], false);
}

// A display's state goes out with its keys in the state's own order, wherever a push carries
// it, while the keys of the push around it keep the wire's ascending order.
TEST_F(SecondScreenTest, TheStateKeepsItsKeyOrderInEveryPush) {
  dispatch({{"type", "display.control"}, {"action", "start"}, {"deviceModel", "iPad"}});
  dispatch({{"type", "display.status"}});
  dispatch({{"type", "display.control"}, {"action", "position"}, {"arrangement", "right"}});
  const auto texts = pushes.take_texts();
  ASSERT_EQ(texts.size(), 5u);
  auto keys_in_text = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  const std::vector<std::string> state_order = {
      "isActive",     "displayId",      "originX",  "originY",  "width",       "height",    "logicalWidth",
      "logicalHeight", "scaleFactor",   "framerate", "orientation", "displayMode", "canExtend", "deviceModel",
      "framesCaptured", "touchEventsProcessed", "scrollEventsProcessed", "lastPressure", "isMouseDown"};
  struct Case {
    std::size_t push;
    const char* pointer;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {0, "/state", state_order},                                          // the start's reply
      {0, "", {"active", "state", "targetToken", "type"}},
      {1, "/sessions/0/state", state_order},                               // the desktop's list
      {1, "/sessions/0", {"deviceId", "deviceName", "platform", "sessionId", "state"}},
      {1, "", {"active", "desktopOnly", "maxDisplays", "sessions", "type", "usbOnly"}},
      {2, "/state", state_order},                                          // display.status
      {3, "/state", state_order},                                          // the position's reply
  };
  for (const auto& c : cases) {
    const auto raw = nlohmann::ordered_json::parse(texts[c.push]);
    EXPECT_EQ(keys_in_text(raw.at(nlohmann::ordered_json::json_pointer(c.pointer))), c.keys)
        << "push " << c.push << " at '" << c.pointer << "': " << texts[c.push];
  }
}

TEST_F(SecondScreenTest, StartParametersFromTheMessage) {
  struct Case {
    json message;
    std::uint32_t width, height;
    std::optional<std::int32_t> x, y;
    std::optional<std::uint32_t> logical_width;
  };
  const std::vector<Case> cases = {
      {json::object(), 2388, 1668, std::nullopt, std::nullopt, std::nullopt},
      {{{"width", 1668}, {"height", 2388}, {"orientation", "portrait"}}, 1668, 2388, std::nullopt, std::nullopt, std::nullopt},
      {{{"width", 2388}, {"height", 1668}, {"orientation", "portrait"}}, 1668, 2388, std::nullopt, std::nullopt, std::nullopt},
      // The origin from a logical size of half the pixels, which is not passed on.
      {{{"arrangement", "right"}}, 2388, 1668, 1920, 123, std::nullopt},
      {{{"arrangement", "right"}, {"originY", 5}}, 2388, 1668, 1920, 5, std::nullopt},
      {{{"originX", -100}}, 2388, 1668, -100, std::nullopt, std::nullopt},
      {{{"originX", 12.5}}, 2388, 1668, std::nullopt, std::nullopt, std::nullopt},
      {{{"originX", 4294967296LL + 7}}, 2388, 1668, 7, std::nullopt, std::nullopt},
      {{{"width", -5}, {"logicalWidth", 1000}}, 2388, 1668, std::nullopt, std::nullopt, 1000},
      {{{"width", 4294967296LL + 640}}, 640, 1668, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const VirtualDisplayConfig config = config_from_start_message(c.message);
    EXPECT_EQ(config.width, c.width) << c.message;
    EXPECT_EQ(config.height, c.height) << c.message;
    EXPECT_EQ(config.origin_x, c.x) << c.message;
    EXPECT_EQ(config.origin_y, c.y) << c.message;
    EXPECT_EQ(config.logical_width, c.logical_width) << c.message;
  }
  const auto defaults = config_from_start_message(json::object());
  EXPECT_EQ(defaults.scale_factor, 2.0);
  EXPECT_EQ(defaults.framerate, 60u);
  EXPECT_FALSE(defaults.separate_cursor);
  EXPECT_TRUE(config_from_start_message({{"separateCursor", true}}).separate_cursor);
  EXPECT_FALSE(config_from_start_message({{"separateCursor", 1}}).separate_cursor);
}

TEST_F(SecondScreenTest, TheSixthDisplayIsRefusedWithTheLimitCode) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sessions->start_session("other-" + std::to_string(i), {}));
  dispatch({{"type", "display.control"}, {"action", "start"}});
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["error"], "display_limit_reached");
  EXPECT_EQ(out[0]["message"], "Orbalune supports up to 5 simultaneous USB displays");
  EXPECT_TRUE(logs.contains("[brisquell] Second Screen start failed for connected USB device: Orbalune supports up to 5"));
}

TEST_F(SecondScreenTest, PositionMovesARunningDisplayOnly) {
  dispatch({{"type", "display.control"}, {"action", "position"}, {"arrangement", "left"}});
  EXPECT_TRUE(take().empty());
  // A display without a logical size is arranged as 1366 x 1024.
  platform::sim_set("virtualDisplayClasses", false);
  dispatch({{"type", "display.control"}, {"action", "start"}, {"width", 0}, {"height", 0}});
  take();
  dispatch({{"type", "display.control"}, {"action", "position"}});
  auto out = take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["action"], "position");
  EXPECT_EQ(out[0]["originX"], (1920 - 1366) / 2);
  EXPECT_EQ(out[0]["originY"], 1080);
  EXPECT_EQ(out[0]["state"]["originX"], (1920 - 1366) / 2);
  EXPECT_EQ(out[1]["desktopOnly"], true);
  dispatch({{"type", "display.control"}, {"action", "position"}, {"arrangement", "above"}, {"originX", -50}});
  out = take();
  EXPECT_EQ(out[0]["originX"], -50);
  EXPECT_EQ(out[0]["originY"], -1024);
}

TEST_F(SecondScreenTest, TouchesOverTheCableBecomePointerEvents) {
  dispatch({{"type", "display.control"}, {"action", "start"}, {"scaleFactor", 2}});
  const auto start = take();
  const int x0 = start[0]["state"]["originX"], y0 = start[0]["state"]["originY"];
  platform::journal_clear();
  dispatch({{"type", "touch.input"}, {"action", "down"}, {"seq", 1}, {"touches", {{{"x", 0}, {"y", 0}, {"pressure", 0.5}}}}});
  dispatch({{"type", "touch.input"}, {"action", "down"}, {"touches", {{{"x", 0}, {"y", 0}}}}}, false);  // ignored
  dispatch({{"type", "touch.input"}, {"scrollDeltaY", 3}, {"action", "down"}});
  auto posts = platform::journal_entries("cg.post");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], json({{"api", "cg.post"}, {"tap", "hid"}, {"type", 1}, {"x", x0}, {"y", y0}, {"button", 0},
                            {"flags", 0}, {"fields", {{"2", 0.5}, {"19", 0.5}}}}));
  EXPECT_EQ(posts[1]["type"], 22);
  EXPECT_EQ(posts[1]["wheels"], json::parse("[3,0]"));
}

TEST_F(SecondScreenTest, TheEndOfACableConnectionStopsItsDisplay) {
  dispatch({{"type", "display.control"}, {"action", "start"}});
  take();
  server::end_input_session(state, kPhone);
  auto out = take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], json::parse(R"({"type":"display.status","targetToken":"phone-token","active":false,"reason":"usb_disconnected"})"));
  EXPECT_EQ(out[1]["sessions"], json::array());
  EXPECT_EQ(sessions->active_count(), 0u);
  server::end_input_session(state, kPhone);
  EXPECT_TRUE(take().empty());
  // A WebSocket session that ends leaves the display alone.
  dispatch({{"type", "display.control"}, {"action", "start"}});
  take();
  server::release_token(state, kPhone, server::ReleaseReason::session_end);
  EXPECT_EQ(sessions->active_count(), 1u);
}

TEST(SecondScreenCable, AnAccessoryRequestReachesTheCableTransportOverTheNetworkOnly) {
  fixtures::TempConfigDir config;
  auto state = fixtures::paired_state(kPhone);
  auto cable = std::make_shared<FakeCable>();
  auto attached = fixtures::attach_features(state, {feature(), cable_feature(cable)});
  fixtures::PushCollector pushes{state};
  dispatch(state, {{"type", "display.usb.request"}}, false);
  EXPECT_EQ(cable->requests, 1);
  EXPECT_TRUE(pushes.take().empty());
  dispatch(state, {{"type", "display.usb.request"}}, true);
  EXPECT_EQ(cable->requests, 1) << "a phone on the cable needs no accessory mode";
  // Without a cable transport in the program the request goes nowhere.
  auto bare = fixtures::paired_state(kPhone);
  auto alone = fixtures::attach_features(bare, {feature()});
  dispatch(bare, {{"type", "display.usb.request"}}, false);
  EXPECT_EQ(cable->requests, 1);
}

TEST(SecondScreenHold, DroppingItStopsEveryDisplayJoinsItsThreadsAndLetsGoOfTheCable) {
  platform::sim_reset();
  platform::journal_clear();
  fixtures::TempConfigDir config;
  auto state = fixtures::paired_state(kPhone);
  auto cable = std::make_shared<FakeCable>();
  auto attached = fixtures::attach_features(state, {feature(), cable_feature(cable)});
  auto sessions = state.features->services().find<VirtualDisplaySessionManager>();
  ASSERT_TRUE(sessions) << "the feature offers its display manager";
  EXPECT_EQ(cable->count(), 0u);

  dispatch(state, {{"type", "display.control"}, {"action", "start"}, {"width", 128}, {"height", 96}, {"scaleFactor", 1}});
  ASSERT_EQ(sessions->active_count(), 1u);
  EXPECT_EQ(cable->count(), 1u) << "the cable transport counts the displays through the feature";
  ASSERT_TRUE(fixtures::eventually([] { return screen_threads() > 0; }, std::chrono::seconds(20)));

  attached.stop();
  EXPECT_EQ(sessions->active_count(), 0u);
  EXPECT_EQ(screen_threads(), 0) << "a display thread outlived the hold";
  EXPECT_EQ(platform::journal_entries("cg.virtual_display_release").size(), 1u);
  EXPECT_EQ(cable->count(), 0u) << "the count was taken back";
  EXPECT_FALSE(state.features->services().find<VirtualDisplaySessionManager>()) << "the program has ended";
  platform::sim_reset();
}

TEST_F(SecondScreenTest, UnpairedSessionsAreNamedByTheirModel) {
  VirtualDisplayConfig c;
  c.device_model = "Pixel Tablet";
  ASSERT_TRUE(sessions->start_session("stranger", c));
  c.device_model.reset();
  ASSERT_TRUE(sessions->start_session("unknown", c));
  ASSERT_TRUE(sessions->start_session(kPhone, c));
  auto entries = display_sessions_payload(state);
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::string, json> by_id;
  for (const auto& e : entries) by_id[e["sessionId"]] = e;
  EXPECT_EQ(by_id["stranger"]["deviceName"], "Pixel Tablet");
  EXPECT_EQ(by_id["stranger"]["deviceId"], nullptr);
  EXPECT_EQ(by_id["stranger"]["platform"], nullptr);
  EXPECT_EQ(by_id["unknown"]["deviceName"], "USB display");
  EXPECT_EQ(by_id[kPhone]["platform"], "ios");
}

class DesktopOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    auto created = server::PairingAdmin::create({feature(sessions)});
    ASSERT_TRUE(created) << created.error();
    admin.emplace(std::move(*created));
    pushes.emplace(admin->state);
  }
  void TearDown() override { sessions->stop_all(); }

  fixtures::TempConfigDir config;
  VirtualDisplaySessionManagerHandle sessions = make_session_manager();
  std::optional<server::PairingAdmin> admin;
  std::optional<fixtures::PushCollector> pushes;
};

TEST_F(DesktopOperationsTest, StopAndModeFromTheDesktop) {
  EXPECT_FALSE(stop_display_session(*admin, "tablet"));
  EXPECT_EQ(set_display_session_mode(*admin, "tablet", "mirror").error(), "Second Screen session is no longer active");
  EXPECT_TRUE(pushes->take().empty());
  ASSERT_TRUE(sessions->start_session("tablet", {}));
  EXPECT_EQ(display_sessions(*admin).size(), 1u);
  EXPECT_EQ(set_display_session_mode(*admin, "tablet", "primary").error(),
            "Primary Second Screen mode is available on Windows only");
  EXPECT_TRUE(pushes->take().empty());
  auto mirrored = set_display_session_mode(*admin, "tablet", "mirror");
  ASSERT_TRUE(mirrored);
  EXPECT_EQ((*mirrored)["displayMode"], "mirror");
  auto out = pushes->take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["targetToken"], "tablet");
  EXPECT_EQ(out[0]["active"], true);
  EXPECT_EQ(out[0]["state"], json(*mirrored));
  EXPECT_EQ(out[1]["desktopOnly"], true);
  EXPECT_TRUE(stop_display_session(*admin, "tablet"));
  out = pushes->take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], json::parse(R"({"type":"display.status","targetToken":"tablet","active":false,"reason":"stopped_from_desktop"})"));
  EXPECT_EQ(display_sessions(*admin), nlohmann::ordered_json::array());
}

TEST_F(DesktopOperationsTest, PacketsOfADisplayReachItsDevicesChannel) {
  auto rx = admin->state.binary_messages("tablet");
  VirtualDisplayConfig c;
  c.width = 128;
  c.height = 96;
  c.scale_factor = 1;
  ASSERT_TRUE(sessions->start_session("tablet", c));
  fixtures::LogCapture logs;
  std::optional<std::vector<std::uint8_t>> packet;
  for (int i = 0; i < 3000 && !packet; ++i) {
    auto got = rx.try_recv();
    if (got) packet = *got.item;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(packet.has_value());
  ASSERT_GE(packet->size(), 24u);
  EXPECT_EQ((*packet)[4], 3);  // screen video, the first a keyframe
  EXPECT_EQ((*packet)[5], 1);
}

TEST(Preferences, StoredModeAndItsFile) {
  fixtures::TempConfigDir config;
  const auto file = config.path() / "second-screen-mode.json";
  EXPECT_EQ(second_screen_preferences::get(), "extended");
  ASSERT_TRUE(second_screen_preferences::set("mirror"));
  EXPECT_EQ(second_screen_preferences::get(), "mirror");
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "\"mirror\"");
  EXPECT_EQ(second_screen_preferences::set("Mirror").error(), "Choose Extended or Mirror.");
  EXPECT_EQ(second_screen_preferences::set(" mirror").error(), "Choose Extended or Mirror.");
  EXPECT_EQ(second_screen_preferences::get(), "mirror");  // unchanged
  for (const char* stored : {"\"primary\"", "mirror", "", "[\"mirror\"]", "\"extended\""}) {
    std::ofstream(file, std::ios::trunc) << stored;
    EXPECT_EQ(second_screen_preferences::get(), "extended") << stored;
  }
}

TEST(Preferences, WithoutADirectory) {
  fixtures::ScopedEnv no_dir("ORBALUNE_CONFIG_DIR", std::nullopt);
  fixtures::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(second_screen_preferences::get(), "extended");
  EXPECT_EQ(second_screen_preferences::set("mirror").error(), "Settings directory unavailable");
}

TEST(Preferences, ADirectoryThatCannotBeMade) {
  fixtures::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  fixtures::ScopedEnv blocked("ORBALUNE_CONFIG_DIR", (dir.path() / "file" / "sub").string());
  auto status = second_screen_preferences::set("mirror");
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().empty());
}

}  // namespace
