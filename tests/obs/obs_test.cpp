// The OBS client without a connection: the authentication, the exact texts it sends, what each
// OBS message leads to, the two-step source toggle, the deck action sentences, obs.json and
// the state pushes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "fixtures/common.h"
#include "obs/obs.h"
#include "obs/protocol.h"
#include "server/records.h"
#include "server/state.h"

namespace {

using nlohmann::json;
using obs::ObsChange;
using Kind = ObsChange::Kind;

const std::string kSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
const std::string kChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";

// ---- Authentication and the texts sent ---------------------------------------------------

TEST(ObsAuth, ComputesTheProtocolsExampleAndTheEmptyPassword) {
  EXPECT_EQ(obs::compute_auth_response("supersecretpassword", kSalt, kChallenge),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
  EXPECT_EQ(obs::compute_auth_response("", kSalt, kChallenge), "veXHKDbw5MimhUsmjIA5hzA9OTsXwns/OSeuVqRO1BI=");
}

TEST(ObsWire, HelloAndIdentify) {
  auto plain = obs::read_hello(R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(obs::identify_message(*plain, std::string("ignored")), R"({"d":{"eventSubscriptions":205,"rpcVersion":1},"op":1})");

  auto asking = obs::read_hello(json{{"op", 0}, {"d", {{"authentication", {{"salt", kSalt}, {"challenge", kChallenge}}}}}}.dump());
  ASSERT_TRUE(asking);
  EXPECT_EQ(obs::identify_message(*asking, std::string("supersecretpassword")),
            R"({"d":{"authentication":"1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=","eventSubscriptions":205,"rpcVersion":1},"op":1})");
  // No stored password answers with the empty one.
  EXPECT_EQ(obs::identify_message(*asking, std::nullopt),
            R"({"d":{"authentication":"veXHKDbw5MimhUsmjIA5hzA9OTsXwns/OSeuVqRO1BI=","eventSubscriptions":205,"rpcVersion":1},"op":1})");
  // Salt and challenge that are missing or not texts count as empty.
  auto odd = obs::read_hello(R"({"op":0,"d":{"authentication":{"salt":5}}})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(json::parse(obs::identify_message(*odd, std::nullopt))["d"]["authentication"],
            obs::compute_auth_response("", "", ""));

  for (const char* not_hello : {"", "nope", "[]", R"({"op":1,"d":{}})", R"({"op":0.0})", R"({"op":"0"})", R"({"d":{}})"})
    EXPECT_FALSE(obs::read_hello(not_hello)) << not_hello;
  EXPECT_TRUE(obs::is_identified(R"({"op":2,"d":{"negotiatedRpcVersion":1}})"));
  for (const char* other : {"", R"({"op":0})", R"({"op":2.0})", R"({"op":-2})", "2"}) EXPECT_FALSE(obs::is_identified(other)) << other;
}

TEST(ObsWire, InitRequestsAndCommands) {
  EXPECT_EQ(obs::init_record_request(), R"({"d":{"requestId":"req_init_record","requestType":"GetRecordStatus"},"op":6})");
  EXPECT_EQ(obs::init_stream_request(), R"({"d":{"requestId":"req_init_stream","requestType":"GetStreamStatus"},"op":6})");
  EXPECT_EQ(obs::init_scene_request(),
            R"({"d":{"requestId":"req_init_scene","requestType":"GetCurrentProgramScene"},"op":6})");

  const std::string uuid = "[0-9a-f]{32}";
  struct Case {
    obs::ObsCommand command;
    std::string pattern;
  } cases[] = {
      {obs::ToggleRecord{}, R"(\{"d":\{"requestId":"rec_)" + uuid + R"(","requestType":"ToggleRecord"\},"op":6\})"},
      {obs::ToggleStream{}, R"(\{"d":\{"requestId":"stream_)" + uuid + R"(","requestType":"ToggleStream"\},"op":6\})"},
      {obs::SwitchScene{"Live ü"}, R"(\{"d":\{"requestData":\{"sceneName":"Live ü"\},"requestId":"scene_)" + uuid +
                                       R"(","requestType":"SetCurrentProgramScene"\},"op":6\})"},
      {obs::ToggleSource{"Cam_1 ü", "Webcam"},
       R"(\{"d":\{"requestData":\{"sceneName":"Cam_1 ü","sourceName":"Webcam"\},"requestId":"src_id_Q2FtXzEgw7w=",)"
       R"("requestType":"GetSceneItemId"\},"op":6\})"},
      {obs::ToggleMute{"Mic/Aux"}, R"(\{"d":\{"requestData":\{"inputName":"Mic/Aux"\},"requestId":"mute_)" + uuid +
                                       R"(","requestType":"ToggleInputMute"\},"op":6\})"},
  };
  for (const auto& c : cases) {
    auto text = obs::command_request(c.command);
    ASSERT_TRUE(text);
    EXPECT_TRUE(std::regex_match(*text, std::regex(c.pattern))) << *text;
  }
  EXPECT_FALSE(obs::command_request(obs::Reload{}));
  // Every command gets an id of its own.
  EXPECT_NE(obs::command_request(obs::ToggleRecord{}), obs::command_request(obs::ToggleRecord{}));
}

// ---- What OBS's messages lead to -----------------------------------------------------------

json response(const std::string& id, json data) {
  return json{{"op", 7},
              {"d", {{"requestType", "X"}, {"requestId", id}, {"requestStatus", {{"result", true}, {"code", 100}}},
                     {"responseData", std::move(data)}}}};
}
json event(const std::string& type, json data) {
  return json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 1}, {"eventData", std::move(data)}}}};
}

TEST(ObsMessages, ChangesOfTheSharedState) {
  struct Case {
    std::string text;
    std::optional<ObsChange> change;
  } cases[] = {
      {response("req_init_scene", {{"currentProgramSceneName", "Scene"}}).dump(), ObsChange{Kind::scene, "Scene", false}},
      {response("req_init_record", {{"outputActive", true}}).dump(), ObsChange{Kind::recording, "", true}},
      {response("req_init_stream", {{"outputActive", false}}).dump(), ObsChange{Kind::streaming, "", false}},
      {event("CurrentProgramSceneChanged", {{"sceneName", "B"}}).dump(), ObsChange{Kind::scene, "B", false}},
      {event("RecordStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}}).dump(),
       ObsChange{Kind::recording, "", true}},
      {event("StreamStateChanged", {{"outputActive", true}, {"outputState", "x"}}).dump(), ObsChange{Kind::streaming, "", true}},
      // Each output state as OBS reports it: a paused recording still records.
      {event("RecordStateChanged", {{"outputActive", false}, {"outputPath", nullptr}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTING"}}).dump(),
       ObsChange{Kind::recording, "", false}},
      {event("RecordStateChanged", {{"outputActive", false}, {"outputPath", nullptr}, {"outputState", "OBS_WEBSOCKET_OUTPUT_PAUSED"}}).dump(),
       ObsChange{Kind::recording, "", true}},
      {event("RecordStateChanged", {{"outputActive", true}, {"outputPath", nullptr}, {"outputState", "OBS_WEBSOCKET_OUTPUT_RESUMED"}}).dump(),
       ObsChange{Kind::recording, "", true}},
      {event("RecordStateChanged", {{"outputActive", false}, {"outputPath", nullptr}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPING"}}).dump(),
       ObsChange{Kind::recording, "", false}},
      {event("RecordStateChanged", {{"outputActive", false}, {"outputPath", "/r.mkv"}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPED"}}).dump(),
       ObsChange{Kind::recording, "", false}},
      {event("StreamStateChanged", {{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTING"}}).dump(),
       ObsChange{Kind::streaming, "", false}},
      {event("StreamStateChanged", {{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPING"}}).dump(),
       ObsChange{Kind::streaming, "", false}},
      {event("RecordStateChanged", {{"outputState", "OBS_WEBSOCKET_OUTPUT_PAUSED"}}).dump(), std::nullopt},
      // The request status is not looked at.
      {R"({"op":7,"d":{"requestId":"req_init_record","requestStatus":{"result":false,"code":600},"responseData":{"outputActive":true}}})",
       ObsChange{Kind::recording, "", true}},
      // Fields missing or of another type, other ids, events and ops change nothing.
      {response("req_init_scene", {{"currentProgramSceneName", 3}}).dump(), std::nullopt},
      {response("req_init_record", {{"outputActive", "yes"}}).dump(), std::nullopt},
      {response("req_init_stream", json::object()).dump(), std::nullopt},
      {R"({"op":7,"d":{"requestId":"req_init_record"}})", std::nullopt},
      {response("rec_0123", {{"outputActive", true}}).dump(), std::nullopt},
      {response("set_en_x", {{"sceneItemEnabled", true}}).dump(), std::nullopt},
      {R"({"op":7,"d":{"requestId":5,"responseData":{"outputActive":true}}})", std::nullopt},
      {event("RecordStateChanged", {{"outputActive", 1}}).dump(), std::nullopt},
      {event("InputMuteStateChanged", {{"inputMuted", true}}).dump(), std::nullopt},
      {R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged"}})", std::nullopt},
      {R"({"op":5.0,"d":{"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":"B"}}})", std::nullopt},
      {R"({"op":-5,"d":{"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":"B"}}})", std::nullopt},
      {R"({"op":2,"d":{}})", std::nullopt},
      {"not json", std::nullopt},
      {"[5]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = obs::handle_obs_message(c.text);
    EXPECT_EQ(out.change, c.change) << c.text;
    EXPECT_FALSE(out.reply) << c.text;
  }
}

TEST(ObsMessages, SourceToggleGoesThroughItsTwoSteps) {
  auto first = obs::command_request(obs::ToggleSource{"Cam_1 ü", "Webcam"});
  const std::string id = json::parse(*first)["d"]["requestId"];
  ASSERT_EQ(id, "src_id_Q2FtXzEgw7w=");

  auto second = obs::handle_obs_message(response(id, {{"sceneItemId", 7}}).dump());
  EXPECT_FALSE(second.change);
  ASSERT_TRUE(second.reply);
  EXPECT_EQ(*second.reply,
            R"({"d":{"requestData":{"sceneItemId":7,"sceneName":"Cam_1 ü"},"requestId":"src_en_Q2FtXzEgw7w=_7","requestType":"GetSceneItemEnabled"},"op":6})");

  for (bool enabled : {true, false}) {
    auto third = obs::handle_obs_message(response("src_en_Q2FtXzEgw7w=_7", {{"sceneItemEnabled", enabled}}).dump());
    ASSERT_TRUE(third.reply);
    json sent = json::parse(*third.reply);
    EXPECT_EQ(sent["d"]["requestType"], "SetSceneItemEnabled");
    EXPECT_EQ(sent["d"]["requestData"],
              (json{{"sceneName", "Cam_1 ü"}, {"sceneItemId", 7}, {"sceneItemEnabled", !enabled}}));
    EXPECT_TRUE(std::regex_match(sent["d"]["requestId"].get<std::string>(), std::regex("set_en_[0-9a-f]{32}")));
  }

  // A negative item id keeps its sign through both steps.
  auto negative = obs::handle_obs_message(response(id, {{"sceneItemId", -3}}).dump());
  ASSERT_TRUE(negative.reply);
  EXPECT_EQ(json::parse(*negative.reply)["d"]["requestId"], "src_en_Q2FtXzEgw7w=_-3");

  // Only an integer that fits a signed 64-bit number starts the second step.
  for (json not_an_id : {json(7.0), json(3.5), json("7"), json(true), json(nullptr), json(9223372036854775808ULL)}) {
    auto none = obs::handle_obs_message(response(id, {{"sceneItemId", not_an_id}}).dump());
    EXPECT_FALSE(none.reply) << not_an_id.dump();
  }
  EXPECT_TRUE(obs::handle_obs_message(response(id, {{"sceneItemId", 9223372036854775807LL}}).dump()).reply);
  // A scene that does not decode starts nothing; neither does a missing "sceneItemEnabled".
  EXPECT_FALSE(obs::handle_obs_message(response("src_id_%%%", {{"sceneItemId", 7}}).dump()).reply);
  EXPECT_FALSE(obs::handle_obs_message(response("src_id_/w==", {{"sceneItemId", 7}}).dump()).reply);
  EXPECT_FALSE(obs::handle_obs_message(response("src_en_Q2FtXzEgw7w=_7", {{"sceneItemEnabled", 1}}).dump()).reply);
}

TEST(ObsMessages, SourceEnabledIdSplitter) {
  using Split = std::optional<std::pair<std::string, std::int64_t>>;
  struct Case {
    std::string rest;
    Split want;
  } cases[] = {
      {"Q2FtXzEgw7w=_7", Split{{"Cam_1 ü", 7}}},
      {"Q2FtXzEgw7w=_-42", Split{{"Cam_1 ü", -42}}},
      {"Q2FtXzEgw7w=_+5", Split{{"Cam_1 ü", 5}}},
      {"_0", Split{{"", 0}}},
      {"U2NlbmU=_9223372036854775807", Split{{"Scene", 9223372036854775807LL}}},
      {"U2NlbmU=_9223372036854775808", std::nullopt},
      {"U2NlbmU=", std::nullopt},
      {"U2NlbmU=_", std::nullopt},
      {"U2NlbmU=_7x", std::nullopt},
      {"U2NlbmU=_ 7", std::nullopt},
      {"U2NlbmU=_+-7", std::nullopt},
      {"U2NlbmU_7", std::nullopt},
      {"/w==_7", std::nullopt},  // not UTF-8
      {"U2N_lbmU=_7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(obs::split_source_enabled_id(c.rest), c.want) << c.rest;
}

// ---- Deck actions and the queue ------------------------------------------------------------

TEST(ObsActions, SentencesAndCommands) {
  struct Case {
    json action;
    std::variant<obs::ObsCommand, std::string> want;
  } cases[] = {
      {{{"type", "obs_record_toggle"}}, obs::ToggleRecord{}},
      {{{"type", "obs_stream_toggle"}, {"extra", 1}}, obs::ToggleStream{}},
      {{{"type", "obs_scene_switch"}, {"sceneName", ""}}, obs::SwitchScene{""}},
      {{{"type", "obs_scene_switch"}}, std::string("Missing sceneName in obs_scene_switch")},
      {{{"type", "obs_scene_switch"}, {"sceneName", 4}}, std::string("Missing sceneName in obs_scene_switch")},
      {{{"type", "obs_source_toggle"}, {"sceneName", "S"}, {"sourceName", "Cam"}}, obs::ToggleSource{"S", "Cam"}},
      {{{"type", "obs_source_toggle"}, {"sceneName", "S"}}, std::string("Missing sourceName in obs_source_toggle")},
      {{{"type", "obs_source_toggle"}, {"sourceName", "Cam"}}, std::string("Missing sceneName in obs_source_toggle")},
      {{{"type", "obs_source_toggle"}}, std::string("Missing sceneName in obs_source_toggle")},
      {{{"type", "obs_mute_toggle"}, {"inputName", "Mic"}}, obs::ToggleMute{"Mic"}},
      {{{"type", "obs_mute_toggle"}, {"inputName", nullptr}}, std::string("Missing inputName in obs_mute_toggle")},
      {{{"type", "volume_up"}}, std::string("Unsupported OBS action: volume_up")},
      {{{"type", 5}}, std::string("Unsupported OBS action: ")},
      {json::object(), std::string("Unsupported OBS action: ")},
      {json::array(), std::string("Unsupported OBS action: ")},
  };

  obs::ObsClient idle;  // never started
  obs::ObsClient running;
  ASSERT_TRUE(running.queue()->open());
  running.mark_started();
  for (const auto& c : cases) {
    auto got = obs::command_of_action(c.action);
    if (auto* sentence = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got) << c.action.dump();
      EXPECT_EQ(got.error(), *sentence);
      // A malformed action answers with its own sentence, also when no worker runs.
      EXPECT_EQ(idle.send_obs_action(c.action).error(), *sentence);
      EXPECT_EQ(running.send_obs_action(c.action).error(), *sentence);
    } else {
      ASSERT_TRUE(got) << c.action.dump() << ": " << got.error();
      EXPECT_EQ(*got, std::get<obs::ObsCommand>(c.want));
      EXPECT_EQ(idle.send_obs_action(c.action).error(), "OBS client is not running");
      ASSERT_TRUE(running.send_obs_action(c.action));
      EXPECT_EQ(running.queue()->try_pop(), std::get<obs::ObsCommand>(c.want));
    }
  }

  // Queued in order; once the worker has gone the queue refuses and forgets.
  ASSERT_TRUE(running.send_obs_action({{"type", "obs_record_toggle"}}));
  ASSERT_TRUE(running.send_obs_action({{"type", "obs_stream_toggle"}}));
  EXPECT_EQ(running.queue()->try_pop(), obs::ObsCommand(obs::ToggleRecord{}));
  running.queue()->close();
  EXPECT_FALSE(running.queue()->try_pop());
  EXPECT_EQ(running.send_obs_action({{"type", "obs_record_toggle"}}).error(),
            "Failed to dispatch OBS action: channel closed");
  // A new worker opens it again; a second open while one holds it is refused.
  EXPECT_TRUE(running.queue()->open());
  EXPECT_FALSE(running.queue()->open());
  EXPECT_TRUE(running.send_obs_action({{"type", "obs_record_toggle"}}));
}

TEST(ObsActions, QueueWakesAWaiterOnce) {
  obs::CommandQueue q;
  ASSERT_TRUE(q.open());
  int woken = 0;
  const auto id = q.notify_when_ready([&] { ++woken; });
  ASSERT_NE(id, 0u);
  q.push(obs::ToggleRecord{});
  q.push(obs::ToggleStream{});
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(q.cancel_notify(id));
  EXPECT_EQ(q.notify_when_ready([&] { ++woken; }), 0u);  // ready now
}

// ---- obs.json ------------------------------------------------------------------------------

TEST(ObsConfigFile, ReadsWithDefaults) {
  const obs::ObsConfig defaults;
  struct Case {
    std::string text;
    obs::ObsConfig want;
  } cases[] = {
      {R"({"port":4456})", {"127.0.0.1", 4456, std::nullopt}},
      {R"({"port":70000})", defaults},
      {R"({"port":-1})", defaults},
      {R"({"port":4456.0})", defaults},
      {R"({"port":"4456"})", defaults},
      {R"({"port":0})", {"127.0.0.1", 0, std::nullopt}},
      {R"({"port":65535,"host":"obs.lan","password":"pw","other":[1]})", {"obs.lan", 65535, std::string("pw")}},
      {R"({"host":"h","password":null})", {"h", 4455, std::nullopt}},
      {R"({"password":""})", {"127.0.0.1", 4455, std::string("")}},
      {R"({"host":5})", defaults},
      {R"({"password":5})", defaults},
      {"[]", defaults},
      {"", defaults},
      {R"({"port":4456)", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(obs::parse_config(c.text), c.want) << c.text;
}

TEST(ObsConfigFile, SavesOwnerOnlyAndAnswersTheWindow) {
  fixtures::TempConfigDir dir;
  const auto file = dir.path() / "obs.json";

  // No file: the defaults and no "password" key.
  EXPECT_EQ(obs::get_config_response().dump(), R"({"host":"127.0.0.1","port":4455,"hasPassword":false})");

  ASSERT_TRUE(obs::save_config({"10.0.0.5", 4456, std::nullopt}));
  EXPECT_EQ(*support::read_file(file), "{\n  \"host\": \"10.0.0.5\",\n  \"port\": 4456\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(obs::save_config({"h", 1, std::string("sécret")}));
  EXPECT_EQ(*support::read_file(file), "{\n  \"host\": \"h\",\n  \"port\": 1,\n  \"password\": \"sécret\"\n}");
  EXPECT_EQ(obs::load_config(), (obs::ObsConfig{"h", 1, std::string("sécret")}));
  EXPECT_EQ(obs::get_config_response().dump(), R"({"host":"h","port":1,"hasPassword":true,"password":"sécret"})");

  ASSERT_TRUE(obs::save_config({"h", 1, std::string("")}));
  EXPECT_EQ(obs::get_config_response().dump(), R"({"host":"h","port":1,"hasPassword":false,"password":""})");

  // A broken file gives the defaults.
  std::ofstream(file) << "{broken";
  EXPECT_EQ(obs::load_config(), obs::ObsConfig{});
}

TEST(ObsConfigFile, SaveErrorsAndReload) {
  {
    fixtures::ScopedEnv no_dir("ORBALUNE_CONFIG_DIR", std::nullopt);
    fixtures::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(obs::save_config({}).error(), "Failed to determine config directory");
    obs::ObsClient client;
    EXPECT_EQ(client.save_config_and_reload({}).error(), "Failed to determine config directory");
  }
  fixtures::TempDir tmp;
  {
    // The configuration directory is a file: the write fails and nothing is queued.
    const auto blocker = tmp.path() / "blocker";
    std::ofstream(blocker) << "x";
    fixtures::ScopedEnv env("ORBALUNE_CONFIG_DIR", blocker.string());
    obs::ObsClient client;
    ASSERT_TRUE(client.queue()->open());
    client.mark_started();
    auto saved = client.save_config_and_reload({});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Failed to write OBS config: ")) << saved.error();
    EXPECT_FALSE(client.queue()->try_pop());
  }
  fixtures::TempConfigDir dir;
  const obs::ObsConfig config{"127.0.0.1", 4999, std::string("pw")};
  // Before any start: saved, nothing queued, success.
  obs::ObsClient idle;
  EXPECT_TRUE(idle.save_config_and_reload(config));
  EXPECT_EQ(obs::load_config(), config);
  EXPECT_FALSE(idle.queue()->try_pop());
  // With a worker: saved and handed over.
  obs::ObsClient running;
  ASSERT_TRUE(running.queue()->open());
  running.mark_started();
  EXPECT_TRUE(running.save_config_and_reload(config));
  EXPECT_EQ(running.queue()->try_pop(), obs::ObsCommand(obs::Reload{config}));
  // With a worker that has gone: still a success.
  running.queue()->close();
  EXPECT_TRUE(running.save_config_and_reload(config));
}

// ---- The state pushes ----------------------------------------------------------------------

TEST(ObsState, PushesOnlyWhenWhatDevicesSeeChanges) {
  auto state = server::make_bare_state(std::string(64, 'a'));
  auto rx = state.broadcast_tx.subscribe();
  auto next = [&rx]() -> std::optional<std::string> {
    auto r = rx.try_recv();
    if (!r) return std::nullopt;
    return *r.item;
  };
  auto obs_now = [&] { return state.lock_model()->app_state.obs; };

  // The first attempt marks the worker configured without a push (isConnected was already false).
  obs::update_obs(state, {Kind::attempt});
  EXPECT_FALSE(next());
  EXPECT_TRUE(obs_now().is_configured);

  struct Step {
    ObsChange change;
    std::optional<std::string> push;
  } steps[] = {
      {{Kind::identified},
       R"({"state":{"obs":{"isConfigured":true,"isConnected":true,"isRecording":false,"isStreaming":false}},"type":"state.patch"})"},
      {{Kind::recording, "", true},
       R"({"state":{"obs":{"isConfigured":true,"isConnected":true,"isRecording":true,"isStreaming":false}},"type":"state.patch"})"},
      {{Kind::streaming, "", false}, std::nullopt},
      {{Kind::scene, "Scene"},
       R"({"state":{"obs":{"currentScene":"Scene","isConfigured":true,"isConnected":true,"isRecording":true,"isStreaming":false}},"type":"state.patch"})"},
      {{Kind::scene, "Scene"}, std::nullopt},
      {{Kind::identified}, std::nullopt},
      {{Kind::ended},
       R"({"state":{"obs":{"currentScene":"Scene","isConfigured":true,"isConnected":false,"isRecording":true,"isStreaming":false}},"type":"state.patch"})"},
      {{Kind::attempt}, std::nullopt},
      {{Kind::ended}, std::nullopt},
      {{Kind::streaming, "", true},
       R"({"state":{"obs":{"currentScene":"Scene","isConfigured":true,"isConnected":false,"isRecording":true,"isStreaming":true}},"type":"state.patch"})"},
      {{Kind::scene, ""},
       R"({"state":{"obs":{"currentScene":"","isConfigured":true,"isConnected":false,"isRecording":true,"isStreaming":true}},"type":"state.patch"})"},
  };
  for (const auto& s : steps) {
    obs::update_obs(state, s.change);
    EXPECT_EQ(next(), s.push) << static_cast<int>(s.change.kind);
    EXPECT_FALSE(next());
  }
  // A lost connection keeps the scene and the output states.
  EXPECT_EQ(obs_now().current_scene, std::optional<std::string>(""));
  EXPECT_TRUE(obs_now().is_recording);
}

}  // namespace
