// Deck actions: every rule's sentence, the arguments of the Mac's "open" tool, how a launch's
// end becomes a sentence, and the services each action reaches (recording doubles).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "deck_actions/deck_actions.h"
#include "fixtures/common.h"
#include "fixtures/keyboard_link.h"
#include "platform/journal.h"
#include "platform/sim.h"

using nlohmann::json;

namespace {

class DeckActions : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
    deck_actions::install_action_services({});
  }
  void TearDown() override { deck_actions::install_action_services({}); }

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
  ASSERT_TRUE(deck_actions::execute_blocking(action(R"({"type":"open_url","url":"  https://Example.com/a b  "})")));
  ASSERT_TRUE(deck_actions::execute_blocking(action(R"({"type":"open_app","path":"~/x.txt","args":["-n"]})")));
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
  EXPECT_EQ(message_of(deck_actions::execute_blocking(action(R"({"type":"open_url","url":"https://example.com"})"))),
            "could not open URL: No such file or directory");
  platform::sim_fail("process.run", "Permission denied");
  EXPECT_EQ(message_of(deck_actions::execute_blocking(action(R"({"type":"open_app","path":"Safari"})"))),
            "could not launch application: Permission denied");
}

TEST_F(DeckActions, ServicesOfOtherModulesAreReachedOrTheActionFails) {
  std::vector<std::string> calls;
  deck_actions::ActionServices services;
  bool remote_accepts = false;
  bool key_posts = true;
  services.media_command = [&](std::string_view c) {
    calls.push_back("media " + std::string(c));
    return c != "next";
  };
  services.media_remote_command = [&](int c) {
    calls.push_back("remote " + std::to_string(c));
    return remote_accepts;
  };
  services.post_media_key = [&](int key, bool down) {
    calls.push_back("key " + std::to_string(key) + (down ? " down" : " up"));
    return key_posts;
  };
  services.volume_command = [&](std::string_view c) {
    calls.push_back("volume " + std::string(c));
    return true;
  };
  services.obs_action = [&](const json& a) -> support::Status {
    calls.push_back("obs " + a.dump());
    return support::fail("OBS is not connected");
  };
  deck_actions::install_action_services(services);
  auto run = [](const char* text) { return message_of(deck_actions::execute_blocking(action(text))); };

  EXPECT_EQ(run(R"({"type":"volume_up"})"), "ok");
  EXPECT_EQ(run(R"({"type":"volume_mute"})"), "ok");
  EXPECT_EQ(run(R"({"type":"media_next"})"), "media command was not handled: next");
  EXPECT_EQ(run(R"({"type":"media_previous"})"), "ok");
  remote_accepts = true;
  EXPECT_EQ(run(R"({"type":"media_play_pause"})"), "ok");
  remote_accepts = false;
  key_posts = false;
  EXPECT_EQ(run(R"({"type":"media_play_pause"})"), "media command was not handled: play_pause");
  EXPECT_EQ(run(R"({"type":"obs_scene_switch","sceneName":"Live"})"), "OBS is not connected");
  EXPECT_EQ(run(R"({"type":"page_switch","pageId":"main"})"), "unsupported deck action: page_switch");
  EXPECT_EQ(run(R"({"type":"open_url","url":"ftp://x"})"), "open URL action must use HTTP or HTTPS");
  EXPECT_EQ(calls, (std::vector<std::string>{"volume volume_up", "media mute", "media next", "remote 5",
                                             "key 18 down", "key 18 up", "remote 2", "remote 2", "key 16 down",
                                             R"(obs {"sceneName":"Live","type":"obs_scene_switch"})"}));

  deck_actions::install_action_services({});
  EXPECT_EQ(run(R"({"type":"volume_down"})"), "media command was not handled: volume_down");
  EXPECT_EQ(run(R"({"type":"volume_mute"})"), "media command was not handled: mute");
  EXPECT_EQ(run(R"({"type":"media_previous"})"), "media command was not handled: previous");
  EXPECT_EQ(run(R"({"type":"obs_record_toggle"})"), "OBS client is not running");
}

TEST_F(DeckActions, HotkeyActionsPressTheirKeys) {
  fixtures::InstalledKeyboard keyboard;
  ASSERT_TRUE(deck_actions::execute_blocking(action(R"({"type":"hotkey","keys":["primary","c"]})")));
  EXPECT_EQ(keyboard.wait_for_lines(2),
            (std::vector<std::string>{R"({"keys":[6],"modifiers":8,"type":"keyboard"})",
                                      R"({"keys":[],"modifiers":0,"type":"keyboard"})"}));
}
