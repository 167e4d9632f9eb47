// The connection worker against a fake OBS on loopback: the exact Identify, the order of the
// pushes, events, commands and their two-step source toggle, authentication refused and
// retried, the short wait that a command ends, a dropped connection with its wait and the
// commands queued meanwhile, a Reload, handshake faults, and the feature's start and stop.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/common.h"
#include "fixtures/fake_obs.h"
#include "obs/obs.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/state.h"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using fixtures::FakeObs;

const std::string kIdentifyPlain = R"({"d":{"eventSubscriptions":205,"rpcVersion":1},"op":1})";

obs::WorkerTimings quick() { return {50ms, 300ms, 500ms}; }

void write_config(const fixtures::TempConfigDir& dir, std::uint16_t port, std::optional<std::string> password) {
  json j{{"host", "127.0.0.1"}, {"port", port}};
  if (password) j["password"] = *password;
  std::ofstream(dir.path() / "obs.json") << j.dump();
}

// The obs parts of the pushes, in order.
class Patches {
 public:
  explicit Patches(const server::CompanionState& state) : rx_(state.broadcast_tx.subscribe()) {}
  // The next obs patch, or null when none comes within `limit`.
  json next(std::chrono::milliseconds limit = 15000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) return nullptr;
      auto r = rx_.recv_for(left);
      if (!r) continue;
      json m = json::parse(*r.item);
      if (m["type"] == "state.patch" && m["state"].contains("obs")) return m["state"]["obs"];
    }
  }
  // Skips patches until one satisfies `pred`; that one, or null.
  json until(const std::function<bool(const json&)>& pred) {
    for (;;) {
      json p = next();
      if (p.is_null() || pred(p)) return p;
    }
  }

 private:
  server::TextChannel::Receiver rx_;
};

// The worker on an io_context thread of its own; cancelled and destroyed at the end.
class WorkerRun {
 public:
  WorkerRun(server::CompanionState state, std::shared_ptr<obs::CommandQueue> queue, obs::WorkerTimings timings)
      : queue_(std::move(queue)) {
    queue_->open();
    asio::co_spawn(io_, obs::run_obs_worker(std::move(state), queue_, timings),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WorkerRun() {
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    io_.stop();
    thread_.join();
  }
  void push(obs::ObsCommand c) { ASSERT_TRUE(queue_->push(std::move(c))); }

 private:
  asio::io_context io_;
  asio::cancellation_signal stop_;
  std::shared_ptr<obs::CommandQueue> queue_;
  std::thread thread_;
};

struct Fixture : ::testing::Test {
  fixtures::TempConfigDir dir;
  server::CompanionState state = server::make_bare_state(std::string(64, 'a'));
  std::shared_ptr<obs::CommandQueue> queue = std::make_shared<obs::CommandQueue>();
};

std::vector<std::string> types_of(const std::vector<json>& requests, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < requests.size(); ++i) out.push_back(requests[i].value("requestType", ""));
  return out;
}

using ObsWorker = Fixture;

TEST_F(ObsWorker, IdentifiesThenPushesEachAnswerAndFollowsEvents) {
  FakeObs::Options options;
  options.recording = true;
  FakeObs fake(options);
  write_config(dir, fake.port(), std::nullopt);
  Patches patches(state);
  WorkerRun run(state, queue, quick());

  // Connected first, then each answer as its own patch; the streaming answer pushes nothing.
  EXPECT_EQ(patches.next(), json::parse(R"({"isConfigured":true,"isConnected":true,"isRecording":false,"isStreaming":false})"));
  EXPECT_EQ(patches.next(), json::parse(R"({"isConfigured":true,"isConnected":true,"isRecording":true,"isStreaming":false})"));
  EXPECT_EQ(patches.next(), json::parse(R"({"currentScene":"Scene","isConfigured":true,"isConnected":true,"isRecording":true,"isStreaming":false})"));

  auto received = fake.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0], kIdentifyPlain);
  EXPECT_EQ(received[1], R"({"d":{"requestId":"req_init_record","requestType":"GetRecordStatus"},"op":6})");
  EXPECT_EQ(received[2], R"({"d":{"requestId":"req_init_stream","requestType":"GetStreamStatus"},"op":6})");
  EXPECT_EQ(received[3], R"({"d":{"requestId":"req_init_scene","requestType":"GetCurrentProgramScene"},"op":6})");

  fake.emit("RecordStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});  // no change
  fake.emit("SceneListChanged", {{"scenes", json::array()}});
  fake.emit("CurrentProgramSceneChanged", {{"sceneName", "Interview ü"}});
  fake.emit("StreamStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});
  EXPECT_EQ(patches.next()["currentScene"], "Interview ü");
  json streaming = patches.next();
  EXPECT_EQ(streaming["isStreaming"], true);
  EXPECT_EQ(streaming["currentScene"], "Interview ü");
}

// OBS passes an output through starting and started, or stopping and stopped, and reports a
// paused recording with "outputActive" false while the recording goes on: devices see the
// recording until it stops.
TEST_F(ObsWorker, OutputStatesAsOBSSendsThemAndAPausedRecording) {
  FakeObs fake;
  write_config(dir, fake.port(), std::nullopt);
  Patches patches(state);
  WorkerRun run(state, queue, quick());
  ASSERT_FALSE(patches.until([](const json& p) { return p.contains("currentScene"); }).is_null());
  const auto on = [](bool recording, bool streaming, const std::string& scene) {
    return json{{"currentScene", scene}, {"isConfigured", true}, {"isConnected", true}, {"isRecording", recording},
                {"isStreaming", streaming}};
  };

  run.push(obs::ToggleRecord{});  // starting (nothing to push), then started
  EXPECT_EQ(patches.next(), on(true, false, "Scene"));
  fake.emit("RecordStateChanged", FakeObs::output_state("PAUSED"));
  fake.emit("CurrentProgramSceneChanged", {{"sceneName", "Break"}});
  EXPECT_EQ(patches.next(), on(true, false, "Break"));
  fake.emit("RecordStateChanged", FakeObs::output_state("RESUMED"));
  run.push(obs::ToggleStream{});
  EXPECT_EQ(patches.next(), on(true, true, "Break"));
  run.push(obs::ToggleRecord{});  // stopping, then stopped (nothing more to push)
  EXPECT_EQ(patches.next(), on(false, true, "Break"));
  fake.emit("CurrentProgramSceneChanged", {{"sceneName", "Scene"}});
  EXPECT_EQ(patches.next(), on(false, true, "Scene"));
  EXPECT_EQ(fake.requests().size(), 6u);
}

TEST_F(ObsWorker, AuthenticatesWithTheStoredPassword) {
  FakeObs fake({.password = "supersecretpassword"});
  write_config(dir, fake.port(), "supersecretpassword");
  Patches patches(state);
  WorkerRun run(state, queue, quick());
  EXPECT_EQ(patches.until([](const json& p) { return p["isConnected"] == true; })["isConnected"], true);
  EXPECT_EQ(fake.received().at(0),
            R"({"d":{"authentication":"1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=","eventSubscriptions":205,"rpcVersion":1},"op":1})");
}

TEST_F(ObsWorker, RefusedAuthenticationIsRetriedAfterTheShortWait) {
  // No stored password against an OBS that asks for one: the empty password, 4009, again.
  FakeObs fake({.password = "pw"});
  write_config(dir, fake.port(), std::nullopt);
  obs::WorkerTimings timings = quick();
  timings.short_wait = 300ms;
  WorkerRun run(state, queue, timings);
  ASSERT_TRUE(fake.wait_until([&] { return fake.accepts() >= 3; }));
  EXPECT_EQ(fake.identified(), 0);
  EXPECT_FALSE(state.lock_model()->app_state.obs.is_connected);
  EXPECT_TRUE(state.lock_model()->app_state.obs.is_configured);
  // Every attempt sent the empty password's answer and was closed with 4009.
  const auto received = fake.received();
  for (const auto& text : received)
    EXPECT_EQ(text, R"({"d":{"authentication":"veXHKDbw5MimhUsmjIA5hzA9OTsXwns/OSeuVqRO1BI=","eventSubscriptions":205,"rpcVersion":1},"op":1})");
  // The attempts are spaced by the short wait (a lower bound only).
  std::vector<std::chrono::steady_clock::time_point> accepts, closes;
  for (const auto& e : fake.log()) {
    if (e.what == "accept") accepts.push_back(e.at);
    if (e.what == "close 4009") closes.push_back(e.at);
  }
  ASSERT_GE(closes.size(), 2u);
  for (std::size_t i = 0; i + 1 < accepts.size() && i < closes.size(); ++i) EXPECT_GE(accepts[i + 1] - closes[i], 300ms);
}

TEST_F(ObsWorker, ACommandEndsTheShortWaitAndIsDropped) {
  FakeObs fake({.password = "right"});
  write_config(dir, fake.port(), "wrong");
  obs::WorkerTimings timings = quick();
  timings.short_wait = 120s;  // only a command can end it within the test
  WorkerRun run(state, queue, timings);
  ASSERT_TRUE(fake.wait_until([&] { return fake.accepts() == 1 && fake.log().back().what == "close 4009"; }));

  run.push(obs::ToggleRecord{});
  ASSERT_TRUE(fake.wait_until([&] { return fake.accepts() == 2; }));
  ASSERT_TRUE(fake.wait_until([&] {
    auto log = fake.log();
    return std::count_if(log.begin(), log.end(), [](const auto& e) { return e.what == "close 4009"; }) == 2;
  }));

  // A Reload ends it too and its settings are used.
  run.push(obs::Reload{{"127.0.0.1", fake.port(), std::string("right")}});
  ASSERT_TRUE(fake.wait_until([&] { return fake.identified() == 1; }));
  ASSERT_TRUE(fake.wait_until([&] { return fake.requests().size() >= 3; }));
  // The dropped toggle never reaches OBS.
  EXPECT_EQ(types_of(fake.requests()),
            (std::vector<std::string>{"GetRecordStatus", "GetStreamStatus", "GetCurrentProgramScene"}));
  EXPECT_FALSE(fake.options().recording);
}

TEST_F(ObsWorker, DropWaitsThenRunsTheCommandsQueuedMeanwhileInOrder) {
  FakeObs fake;
  write_config(dir, fake.port(), std::nullopt);
  Patches patches(state);
  obs::WorkerTimings timings = quick();
  timings.reconnect_wait = 400ms;
  WorkerRun run(state, queue, timings);
  ASSERT_FALSE(patches.until([](const json& p) { return p.contains("currentScene"); }).is_null());

  fake.drop();
  json lost = patches.next();
  EXPECT_EQ(lost["isConnected"], false);
  EXPECT_EQ(lost["currentScene"], "Scene");  // kept
  run.push(obs::SwitchScene{"Scene 2"});
  run.push(obs::ToggleMute{"Mic/Aux"});
  run.push(obs::ToggleRecord{});

  ASSERT_TRUE(fake.wait_until([&] { return fake.identified() == 2 && fake.requests().size() >= 9; }));
  EXPECT_EQ(types_of(fake.requests(), 3),
            (std::vector<std::string>{"GetRecordStatus", "GetStreamStatus", "GetCurrentProgramScene",
                                      "SetCurrentProgramScene", "ToggleInputMute", "ToggleRecord"}));
  EXPECT_EQ(fake.input_muted(), (std::map<std::string, bool>{{"Mic/Aux", true}}));
  EXPECT_EQ(patches.until([](const json& p) { return p["isRecording"] == true; })["currentScene"], "Scene 2");

  // The new connection came after the wait (a lower bound only).
  std::optional<std::chrono::steady_clock::time_point> dropped, second;
  int accepts = 0;
  for (const auto& e : fake.log()) {
    if (e.what == "drop") dropped = e.at;
    if (e.what == "accept" && ++accepts == 2) second = e.at;
  }
  ASSERT_TRUE(dropped && second);
  EXPECT_GE(*second - *dropped, 400ms);
}

TEST_F(ObsWorker, ReloadWhileIdentifiedReconnectsWithTheNewSettings) {
  FakeObs first;
  FakeObs second({.password = "pw2", .scene = "Other"});
  write_config(dir, first.port(), std::nullopt);
  Patches patches(state);
  WorkerRun run(state, queue, quick());
  ASSERT_FALSE(patches.until([](const json& p) { return p.contains("currentScene"); }).is_null());

  run.push(obs::Reload{{"127.0.0.1", second.port(), std::string("pw2")}});
  EXPECT_EQ(patches.next()["isConnected"], false);
  EXPECT_EQ(patches.next()["isConnected"], true);
  EXPECT_EQ(patches.next()["currentScene"], "Other");
  EXPECT_EQ(first.accepts(), 1);
  // The first connection was closed with a close frame.
  ASSERT_TRUE(first.wait_until([&] {
    auto log = first.log();
    return std::any_of(log.begin(), log.end(), [](const auto& e) { return e.what.starts_with("end "); });
  }));
}

TEST_F(ObsWorker, SourceToggleFlipsWhatOBSReported) {
  FakeObs fake;
  write_config(dir, fake.port(), std::nullopt);
  Patches patches(state);
  WorkerRun run(state, queue, quick());
  ASSERT_FALSE(patches.until([](const json& p) { return p.contains("currentScene"); }).is_null());

  const std::string key = "Cam_1 ü|7";
  run.push(obs::ToggleSource{"Cam_1 ü", "Webcam"});
  ASSERT_TRUE(fake.wait_until([&] { return fake.item_enabled().count(key) && !fake.item_enabled().at(key); }));
  run.push(obs::ToggleSource{"Cam_1 ü", "Webcam"});
  ASSERT_TRUE(fake.wait_until([&] { return fake.item_enabled().at(key); }));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[4]["requestId"], "src_en_Q2FtXzEgw7w=_7");
  EXPECT_EQ(requests[5]["requestData"], (json{{"sceneName", "Cam_1 ü"}, {"sceneItemId", 7}, {"sceneItemEnabled", false}}));

  // A fractional item id starts no second step: the next request after it is the marker.
  auto o = fake.options();
  o.fractional_item_id = true;
  fake.set_options(o);
  run.push(obs::ToggleSource{"Cam_1 ü", "Webcam"});
  run.push(obs::ToggleStream{});
  ASSERT_TRUE(fake.wait_until([&] { return fake.options().streaming; }));
  // Give a stray second step the time to show up behind the marker's answer.
  fake.emit("CustomEvent", json::object());
  run.push(obs::ToggleRecord{});
  ASSERT_TRUE(fake.wait_until([&] { return fake.options().recording; }));
  EXPECT_EQ(types_of(fake.requests(), 9), (std::vector<std::string>{"GetSceneItemId", "ToggleStream", "ToggleRecord"}));
}

TEST_F(ObsWorker, HandshakeFaultsLeadToNewAttempts) {
  // None of them identifies; none gets an Identify (the fake never reads one after closing).
  for (FakeObs::Fault fault : {FakeObs::Fault::silent_after_accept, FakeObs::Fault::close_after_hello,
                               FakeObs::Fault::binary_hello, FakeObs::Fault::ping_hello,
                               FakeObs::Fault::non_json_hello}) {
    SCOPED_TRACE(static_cast<int>(fault));
    FakeObs::Options options;
    options.fault = fault;
    FakeObs fake(options);
    write_config(dir, fake.port(), std::nullopt);
    auto fresh = server::make_bare_state(std::string(64, 'b'));
    WorkerRun run(fresh, std::make_shared<obs::CommandQueue>(), quick());
    ASSERT_TRUE(fake.wait_until([&] { return fake.accepts() >= 3; }));
    EXPECT_EQ(fake.identified(), 0);
    EXPECT_TRUE(fake.received().empty());
    EXPECT_FALSE(fresh.lock_model()->app_state.obs.is_connected);
  }
}

TEST_F(ObsWorker, AnAddressThatIsNoWebSocketURLCountsAsAFailedConnection) {
  FakeObs fake;
  std::ofstream(dir.path() / "obs.json") << R"({"host":"127.0.0.1/x","port":)" << fake.port() << "}";
  obs::WorkerTimings timings = quick();
  timings.short_wait = 120s;
  WorkerRun run(state, queue, timings);
  ASSERT_TRUE(fake.wait_until([&] { return state.lock_model()->app_state.obs.is_configured; }));
  // A Reload ends the wait; the corrected address connects.
  run.push(obs::Reload{{"127.0.0.1", fake.port(), std::nullopt}});
  ASSERT_TRUE(fake.wait_until([&] { return fake.identified() == 1; }));
  EXPECT_EQ(fake.accepts(), 1);
}

// ---- The feature ---------------------------------------------------------------------------

// The tasks of one run on an io_context thread; ending the run cancels them.
class TestRun final : public server::RunTasks {
 public:
  TestRun() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TestRun() override {
    end();
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  void spawn(asio::awaitable<void> task, std::string) override {
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals_.push_back(signal);
    asio::co_spawn(io_, std::move(task), asio::bind_cancellation_slot(signal->slot(), [](std::exception_ptr) {}));
  }
  std::size_t spawned() const { return signals_.size(); }
  // Cancels every task and waits until the cancellation has run.
  void end() {
    std::promise<void> done;
    asio::post(io_, [&] {
      for (auto& s : signals_) s->emit(asio::cancellation_type::terminal);
      asio::post(io_, [&] { asio::post(io_, [&] { done.set_value(); }); });
    });
    done.get_future().wait();
    signals_.clear();
  }
  server::RunContext context(const server::CompanionState& state) {
    return server::RunContext{state, {}, io_.get_executor(), nullptr};
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
  std::thread thread_;
};

TEST_F(ObsWorker, FeatureRunsOneWorkerPerRunAndRefusesActionsBetweenRuns) {
  FakeObs fake;
  write_config(dir, fake.port(), std::nullopt);
  auto feature = obs::feature(quick());
  EXPECT_EQ(feature->name(), "obs");
  server::ServiceRegistry services;
  feature->provide(services);
  auto client = services.find<obs::ObsActions>();
  ASSERT_TRUE(client) << "the feature offers its own client";
  EXPECT_EQ(client->send_obs_action({{"type", "obs_mute_toggle"}, {"inputName", "Mic"}}).error(),
            "OBS client is not running");

  {
    TestRun run;
    ASSERT_TRUE(feature->start(run.context(state), run));
    ASSERT_TRUE(feature->start(run.context(state), run));  // a second start does nothing
    EXPECT_EQ(run.spawned(), 1u);
    ASSERT_TRUE(fake.wait_until([&] { return fake.identified() == 1; }));
    ASSERT_TRUE(client->send_obs_action({{"type", "obs_mute_toggle"}, {"inputName", "Mic"}}));
    ASSERT_TRUE(fake.wait_until([&] { return fake.input_muted()["Mic"]; }));
    run.end();
    EXPECT_EQ(client->send_obs_action({{"type", "obs_record_toggle"}}).error(),
              "Failed to dispatch OBS action: channel closed");
  }
  // The next run starts a worker again on the same queue.
  TestRun again;
  ASSERT_TRUE(feature->start(again.context(state), again));
  ASSERT_TRUE(fake.wait_until([&] { return fake.identified() == 2; }));
  ASSERT_TRUE(client->send_obs_action({{"type", "obs_scene_switch"}, {"sceneName", "Scene 2"}}));
  ASSERT_TRUE(fake.wait_until([&] { return fake.options().scene == "Scene 2"; }));
  EXPECT_EQ(fake.accepts(), 2);
}

}  // namespace
