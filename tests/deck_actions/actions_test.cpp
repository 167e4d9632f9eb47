// Deck actions: every rule's sentence, the arguments of the Mac's "open" tool, how a launch's
// end becomes a sentence, and the services each action reaches (recording doubles).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "deck_actions/deck_actions.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "fixtures/keyboard_link.h"
#include "keyboard/keyboard.h"
#include "keyboard/keys.h"
#include "media/media_control.h"
#include "obs/obs.h"
#include "obs/obs_actions.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "server/feature.h"

using nlohmann::json;

namespace {

class DeckActions : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
  }

  // The "process.run" entries of the journal.
  static std::vector<json> runs() {
    std::vector<json> out;
    for (const auto& e : platform::journal_entries())
      if (e["api"] == "process.run") out.push_back(e);
    return out;
  }
};

json action(const char* text) { return json::parse(text); }

std::string message_of(const support::Status& s) { return s ? std::string("ok") : s.error(); }

// Doubles of the services deck actions reach; each call is written to `calls`.
struct RecordingMedia final : media::MediaControl {
  explicit RecordingMedia(std::vector<std::string>& c) : calls(c) {}
  bool command(std::string_view word) override {
    calls.push_back("media " + std::string(word));
    return word != "next";
  }
  bool remote_command(int command) override {
    calls.push_back("remote " + std::to_string(command));
    return remote_accepts;
  }
  bool media_key(int key, bool down) override {
    calls.push_back("key " + std::to_string(key) + (down ? " down" : " up"));
    return key_posts;
  }
  bool volume(std::string_view command) override {
    calls.push_back("volume " + std::string(command));
    return true;
  }
  support::Status queue_computer_command(std::string) override { return support::fail("not here"); }
  std::vector<std::string>& calls;
  bool remote_accepts = false;
  bool key_posts = true;
};

struct RecordingObs final : obs::ObsActions {
  explicit RecordingObs(std::vector<std::string>& c) : calls(c) {}
  support::Status send_obs_action(const json& a) override {
    calls.push_back("obs " + a.dump());
    return support::fail("OBS is not connected");
  }
  std::vector<std::string>& calls;
};

struct RecordingKeys final : keyboard::Keyboard {
  explicit RecordingKeys(std::vector<std::string>& c) : calls(c) {}
  support::Status send_hotkey(const json& action) override {
    calls.push_back("hotkey " + action["keys"].dump());
    return {};
  }
  support::Status queue_system_gesture(std::string_view) override { return support::fail("not here"); }
  std::vector<std::string>& calls;
};

}  // namespace

TEST_F(DeckActions, EveryRuleAnswersItsSentence) {
  const std::string long_url = "https://example.com/" + std::string(2029, 'a');  // 2,049 bytes
  const std::string longest_url = "https://example.com/" + std::string(2028, 'a');
  json many_args = json::array();
  for (int i = 0; i < 33; ++i) many_args.push_back("x");
  json long_arg = json::array({std::string(1025, 'a')});
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "deck action has no type"},
      {json{{"type", 7}}, "deck action has no type"},
      {json::array({"hotkey"}), "deck action has no type"},
      {action(R"({"type":"Hotkey","keys":["a"]})"), "unsupported deck action: Hotkey"},
      {action(R"({"type":"launch"})"), "unsupported deck action: launch"},
      {action(R"({"type":"hotkey","keys":[]})"), "hotkey must contain between 1 and 8 keys"},
      {action(R"({"type":"hotkey","keys":["primary","c"]})"), "ok"},
      {action(R"({"type":"open_app","path":"Safari"})"), "ok"},
      {action(R"({"type":"open_app"})"), "open app action has no valid application"},
      {action(R"({"type":"open_app","path":"''"})"), "open app action has no valid application"},
      {action(R"({"type":"open_app","path":" \u00a0\u3000"})"), "open app action has no valid application"},
      {json{{"type", "open_app"}, {"path", std::string("Saf\0ari", 7)}}, "open app action has no valid application"},
      {json{{"type", "open_app"}, {"path", std::string(2049, 'a')}}, "open app action has no valid application"},
      {json{{"type", "open_app"}, {"path", std::string(2048, 'a')}}, "ok"},
      {json{{"type", "open_app"}, {"path", "Safari"}, {"args", many_args}}, "application arguments are invalid or too long"},
      {json{{"type", "open_app"}, {"path", "Safari"}, {"args", long_arg}}, "application arguments are invalid or too long"},
      {json{{"type", "open_app"}, {"path", "Safari"}, {"args", json::array({std::string("a\0b", 3)})}},
       "application arguments are invalid or too long"},
      {action(R"({"type":"open_app","path":"Safari","args":[1]})"), "application arguments are invalid or too long"},
      {action(R"({"type":"open_app","path":"Safari","args":"--fast"})"), "ok"},
      {action(R"({"type":"open_app","path":"Safari","args":["",""]})"), "ok"},
      {action(R"({"type":"open_url"})"), "open URL action has no URL"},
      {action(R"({"type":"open_url","url":"   "})"), "open URL action has no URL"},
      {json{{"type", "open_url"}, {"url", long_url}}, "open URL action has no URL"},
      {json{{"type", "open_url"}, {"url", longest_url}}, "ok"},
      {action(R"({"type":"open_url","url":"not a url"})"), "open URL action is invalid"},
      {action(R"({"type":"open_url","url":"http://exa mple.com"})"), "open URL action is invalid"},
      {action(R"({"type":"open_url","url":"ftp://example.com/file"})"), "open URL action must use HTTP or HTTPS"},
      {action(R"({"type":"open_url","url":"mailto:someone@example.com"})"), "open URL action must use HTTP or HTTPS"},
      {action(R"({"type":"open_url","url":"HTTPS://Example.com/Path"})"), "ok"},
      {action(R"({"type":"open_url","url":"\u00a0https://example.com\u3000"})"), "ok"},
      {action(R"({"type":"volume_up"})"), "ok"},
      {action(R"({"type":"obs_stream_toggle","extra":1})"), "ok"},
      {action(R"({"type":"page_switch"})"), "page action has no valid target"},
      {action(R"({"type":"page_switch","pageId":"  "})"), "page action has no valid target"},
      {json{{"type", "page_switch"}, {"pageId", std::string(257, 'p')}}, "page action has no valid target"},
      {json{{"type", "page_switch"}, {"pageId", " " + std::string(256, 'p') + " "}}, "ok"},
      {action(R"({"type":"profile_switch","profileId":5})"), "profile action has no valid target"},
      {action(R"({"type":"obs_scene_switch"})"), "OBS scene action has no valid target"},
      {action(R"({"type":"obs_source_toggle","sourceName":"Cam"})"), "OBS scene action has no valid target"},
      {action(R"({"type":"obs_source_toggle","sceneName":"Main"})"), "OBS source action has no valid target"},
      {action(R"({"type":"obs_mute_toggle","inputName":""})"), "OBS input action has no valid target"},
  };
  for (const auto& [a, sentence] : cases) EXPECT_EQ(message_of(deck_actions::validate_action(a)), sentence) << a.dump();
}

// Every text an action reads is trimmed of Unicode white space, hotkey keys as much as the
// other fields: a key wrapped in no-break or ideographic spaces is that key, and one made of
// such spaces alone is no key.
TEST_F(DeckActions, UnicodeWhiteSpaceIsTrimmedFromEveryField) {
  struct Case {
    const char* type;
    const char* field;
    std::string text;  // between the spaces
    std::string sentence;
  };
  const Case cases[] = {
      {"hotkey", "keys", "a", "ok"},
      {"hotkey", "keys", "esc", "ok"},
      {"hotkey", "keys", "", "hotkey contains an invalid key"},
      {"open_url", "url", "https://example.com", "ok"},
      {"open_url", "url", "", "open URL action has no URL"},
      {"page_switch", "pageId", "p", "ok"},
      {"page_switch", "pageId", "", "page action has no valid target"},
  };
  for (const std::string space : {"\u00a0", "\u2003", "\u3000"}) {
    for (const auto& c : cases) {
      const std::string text = space + c.text + space;
      const json value = std::string(c.field) == "keys" ? json::array({text}) : json(text);
      const json a{{"type", c.type}, {c.field, value}};
      EXPECT_EQ(message_of(deck_actions::validate_action(a)), c.sentence) << a.dump();
    }
    const auto keys = keyboard::normalized_hotkey_keys(json{{"keys", {"primary", space + "a" + space}}});
    EXPECT_EQ(keys, (std::vector<std::string>{"primary", "a"})) << space;
  }
}

TEST_F(DeckActions, LaunchTargetsBecomeTheArgumentsOfOpen) {
  fixtures::ScopedEnv home("HOME", "/Users/ada");
  const std::vector<std::pair<json, std::vector<std::string>>> cases = {
      {action(R"({"type":"open_app","path":"  'Safari' "})"), {"-a", "Safari"}},
      {action(R"({"type":"open_app","path":"\"Visual Studio Code\""})"), {"-a", "Visual Studio Code"}},
      {action(R"({"type":"open_app","path":"Safari.app"})"), {"Safari.app"}},
      {action(R"({"type":"open_app","path":"/Applications/Safari.app","args":["--incognito"]})"),
       {"/Applications/Safari.app", "--args", "--incognito"}},
      {action(R"({"type":"open_app","path":"Notes","args":"ignored"})"), {"-a", "Notes"}},
      {action(R"({"type":"open_app","path":"~/Documents/plan.txt"})"), {"/Users/ada/Documents/plan.txt"}},
  };
  for (const auto& [a, args] : cases) {
    auto got = deck_actions::open_app_arguments(a);
    ASSERT_TRUE(got) << a.dump();
    EXPECT_EQ(*got, args) << a.dump();
  }
  fixtures::ScopedEnv no_home("HOME", std::nullopt);
  auto unexpanded = deck_actions::open_app_arguments(action(R"({"type":"open_app","path":"~/plan.txt"})"));
  ASSERT_TRUE(unexpanded);
  EXPECT_EQ(*unexpanded, (std::vector<std::string>{"~/plan.txt"}));
}

TEST_F(DeckActions, OpenRunsThroughTheProgramRunnerWithTheTrimmedText) {
  fixtures::ScopedEnv home("HOME", "/Users/ada");
  ASSERT_TRUE(deck_actions::execute_blocking({}, action(R"({"type":"open_url","url":"  https://Example.com/a b  "})")));
  ASSERT_TRUE(deck_actions::execute_blocking({}, action(R"({"type":"open_app","path":"~/x.txt","args":["-n"]})")));
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].dump(), R"({"api":"process.run","args":["https://Example.com/a b"],"program":"open"})");
  EXPECT_EQ(r[1].dump(), R"({"api":"process.run","args":["/Users/ada/x.txt","--args","-n"],"program":"open"})");
}

TEST_F(DeckActions, HowALaunchEndsBecomesItsSentence) {
  struct Case {
    json outcome;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {json{{"exit", 1}, {"stderr", " boom\n"}}, "could not launch application: boom"},
      {json{{"exit", 1}}, "could not launch application (exit exit status: 1)"},
      {json{{"exit", 3}, {"stderr", " \n\t"}}, "could not launch application (exit exit status: 3)"},
      {json{{"signal", 9}}, "could not launch application (exit signal: 9 (SIGKILL))"},
      {json{{"exit", 1}, {"stderr", "bad \xff byte"}}, "could not launch application: bad \xEF\xBF\xBD byte"},
      {json{{"exit", 0}, {"stderr", "warning"}, {"stdout", "ignored"}}, "ok"},
  };
  for (const auto& c : cases) {
    platform::sim_reset(json{{"programs", {{"open", c.outcome}}}});
    EXPECT_EQ(message_of(deck_actions::run_launcher({"-a", "Safari"}, "launch application")), c.sentence)
        << c.outcome.dump();
  }
  platform::sim_reset();
  platform::sim_fail("process.run", "No such file or directory");
  EXPECT_EQ(message_of(deck_actions::execute_blocking({}, action(R"({"type":"open_url","url":"https://example.com"})"))),
            "could not open URL: No such file or directory");
  platform::sim_fail("process.run", "Permission denied");
  EXPECT_EQ(message_of(deck_actions::execute_blocking({}, action(R"({"type":"open_app","path":"Safari"})"))),
            "could not launch application: Permission denied");
}

TEST_F(DeckActions, ServicesOfOtherFeaturesAreReachedOrTheActionFails) {
  std::vector<std::string> calls;
  auto media = std::make_shared<RecordingMedia>(calls);
  deck_actions::ActionTargets targets{std::make_shared<RecordingKeys>(calls), media,
                                      std::make_shared<RecordingObs>(calls)};
  auto run = [&](const deck_actions::ActionTargets& t, const char* text) {
    return message_of(deck_actions::execute_blocking(t, action(text)));
  };

  EXPECT_EQ(run(targets, R"({"type":"volume_up"})"), "ok");
  EXPECT_EQ(run(targets, R"({"type":"volume_mute"})"), "ok");
  EXPECT_EQ(run(targets, R"({"type":"media_next"})"), "media command was not handled: next");
  EXPECT_EQ(run(targets, R"({"type":"media_previous"})"), "ok");
  media->remote_accepts = true;
  EXPECT_EQ(run(targets, R"({"type":"media_play_pause"})"), "ok");
  media->remote_accepts = false;
  media->key_posts = false;
  EXPECT_EQ(run(targets, R"({"type":"media_play_pause"})"), "media command was not handled: play_pause");
  EXPECT_EQ(run(targets, R"({"type":"obs_scene_switch","sceneName":"Live"})"), "OBS is not connected");
  EXPECT_EQ(run(targets, R"({"type":"hotkey","keys":["Primary","c"]})"), "ok");
  EXPECT_EQ(run(targets, R"({"type":"page_switch","pageId":"main"})"), "unsupported deck action: page_switch");
  EXPECT_EQ(run(targets, R"({"type":"open_url","url":"ftp://x"})"), "open URL action must use HTTP or HTTPS");
  EXPECT_EQ(calls, (std::vector<std::string>{"volume volume_up", "media mute", "media next", "remote 5",
                                             "key 18 down", "key 18 up", "remote 2", "remote 2", "key 16 down",
                                             R"(obs {"sceneName":"Live","type":"obs_scene_switch"})",
                                             R"(hotkey ["Primary","c"])"}));

  // A program without the service: each action answers its failure.
  calls.clear();
  const std::pair<const char*, const char*> missing[] = {
      {R"({"type":"volume_down"})", "media command was not handled: volume_down"},
      {R"({"type":"volume_mute"})", "media command was not handled: mute"},
      {R"({"type":"media_next"})", "media command was not handled: next"},
      {R"({"type":"media_previous"})", "media command was not handled: previous"},
      {R"({"type":"media_play_pause"})", "media command was not handled: play_pause"},
      {R"({"type":"obs_record_toggle"})", "OBS client is not running"},
      {R"({"type":"hotkey","keys":["a"]})", "keyboard is not available"},
      {R"({"type":"hotkey","keys":[]})", "hotkey must contain between 1 and 8 keys"},
  };
  for (auto [text, error] : missing) EXPECT_EQ(run({}, text), error) << text;
  EXPECT_TRUE(calls.empty());
}

// The feature finds the services the program offers when it attaches; without them its
// actions fail, and once the program ends it lets go of them.
TEST_F(DeckActions, TheFeatureFindsTheProgramsServices) {
  const json press_c = action(R"({"type":"hotkey","keys":["primary","c"]})");
  const json record = action(R"({"type":"obs_record_toggle"})");
  fixtures::TempConfigDir config;
  {
    server::CompanionState alone = fixtures::paired_state();
    auto held = fixtures::attach_features(alone, {deck_actions::feature()});
    auto actions = alone.features->services().find<deck_actions::DeckActions>();
    ASSERT_TRUE(actions);
    EXPECT_EQ(message_of(actions->execute_blocking(press_c)), "keyboard is not available");
    EXPECT_EQ(message_of(actions->execute_blocking(record)), "OBS client is not running");
    EXPECT_EQ(message_of(actions->execute_blocking(action(R"({"type":"media_next"})"))),
              "media command was not handled: next");
  }
  fixtures::RecordingKeyboard keyboard;
  server::CompanionState program = fixtures::paired_state();
  auto held = fixtures::attach_features(
      program, {keyboard::feature({.start_helper = keyboard.starter()}), deck_actions::feature(), obs::feature()});
  auto actions = program.features->services().find<deck_actions::DeckActions>();
  ASSERT_TRUE(actions);
  ASSERT_TRUE(actions->execute_blocking(press_c));
  EXPECT_EQ(keyboard.wait_for_lines(2),
            (std::vector<std::string>{R"({"keys":[6],"modifiers":8,"type":"keyboard"})",
                                      R"({"keys":[],"modifiers":0,"type":"keyboard"})"}));
  EXPECT_EQ(message_of(actions->execute_blocking(record)), "OBS client is not running")
      << "the OBS client is found, and has not started";
  held.stop();
  EXPECT_EQ(message_of(actions->execute_blocking(press_c)), "keyboard is not available");
}

