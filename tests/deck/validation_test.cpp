// The rules of a deck configuration: one table of changes to a valid configuration and the
// sentence each one gets, and the grammar of button picture names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "deck/deck.h"

using server::DeckButton;
using server::DeckPage;
using server::Profile;
using support::json;

namespace {

DeckButton button(std::string id, json action = json{{"type", "volume_mute"}}) {
  return DeckButton{id, "Label " + id, std::nullopt, "#0f766e", {std::move(action)}};
}

// Two profiles: "work" (pages "main" and "more") and "stream" (page "main").
struct Config {
  std::vector<Profile> profiles;
  std::string active = "work";
};

Config valid_config() {
  Config c;
  DeckPage main{"main", "Main", 4, {button("a"), button("b")}};
  DeckPage more{"more", "More", 3, {button("c")}};
  DeckPage stream_main{"main", "Main", 4, {button("d")}};
  c.profiles = {Profile{"work", "Work", "main", {main, more}}, Profile{"stream", "Work", "main", {stream_main}}};
  return c;
}

std::string sentence(const Config& c) {
  auto r = deck::validate_deck_config(c.profiles, c.active);
  return r ? "ok" : r.error();
}

DeckButton& first_button(Config& c) { return c.profiles[0].pages[0].buttons[0]; }

}  // namespace

TEST(DeckValidation, EachBrokenRuleAnswersItsSentence) {
  const std::string kProfiles = "Deck configuration must contain between 1 and 32 profiles";
  const std::string kProfileIds = "Profiles must have unique IDs and names";
  const std::string kPages = "Each profile must contain between 1 and 32 pages";
  const std::string kPageIds = "Pages must have unique IDs and names within a profile";
  const std::string kRange = "Page columns or button count is outside the supported range";
  const std::string kButtons = "Buttons must have unique IDs, labels, and at least one action";
  const std::string kIcon = "Button icon identifier is invalid";
  const std::string kColor = "Button colors must use six-digit hexadecimal values";
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Config&) {}, "ok"},
      {"no profiles", [](Config& c) { c.profiles.clear(); }, kProfiles},
      {"33 profiles (checked first)",
       [](Config& c) {
         c.active = "nowhere";
         while (c.profiles.size() < 33) c.profiles.push_back(Profile{"", "", "", {}});
       },
       kProfiles},
      {"32 profiles",
       [](Config& c) {
         for (int i = 0; c.profiles.size() < 32; ++i)
           c.profiles.push_back(Profile{"p" + std::to_string(i), "P", "x", {DeckPage{"x", "X", 2, {}}}});
       },
       "ok"},
      {"active profile missing", [](Config& c) { c.active = "Work"; }, "Active profile does not exist"},
      {"empty profile id", [](Config& c) { c.profiles[1].id = ""; }, kProfileIds},
      {"blank profile name", [](Config& c) { c.profiles[0].name = " \u3000\u00a0"; }, kProfileIds},
      {"profile id twice", [](Config& c) { c.profiles[1].id = "work"; }, kProfileIds},
      {"no pages", [](Config& c) { c.profiles[1].pages.clear(); }, kPages},
      {"33 pages",
       [](Config& c) {
         for (int i = 0; c.profiles[1].pages.size() < 33; ++i)
           c.profiles[1].pages.push_back(DeckPage{"x" + std::to_string(i), "X", 2, {}});
       },
       kPages},
      {"active page missing", [](Config& c) { c.profiles[0].active_page_id = "gone"; }, "Active page is missing from Work"},
      {"blank page name", [](Config& c) { c.profiles[0].pages[1].name = "\t"; }, kPageIds},
      {"page id twice in a profile", [](Config& c) { c.profiles[0].pages[1].id = "main"; }, kPageIds},
      {"1 column", [](Config& c) { c.profiles[0].pages[0].columns = 1; }, kRange},
      {"9 columns", [](Config& c) { c.profiles[0].pages[0].columns = 9; }, kRange},
      {"8 columns and no buttons",
       [](Config& c) {
         c.profiles[0].pages[1].columns = 8;
         c.profiles[0].pages[1].buttons.clear();
       },
       "ok"},
      {"129 buttons",
       [](Config& c) {
         for (int i = 0; c.profiles[0].pages[1].buttons.size() < 129; ++i)
           c.profiles[0].pages[1].buttons.push_back(button("x" + std::to_string(i)));
       },
       kRange},
      {"empty button id", [](Config& c) { first_button(c).id = ""; }, kButtons},
      {"blank label", [](Config& c) { first_button(c).label = "  "; }, kButtons},
      {"64-byte label", [](Config& c) { first_button(c).label = std::string(64, 'x'); }, "ok"},
      {"32 two-byte characters", [](Config& c) {
         first_button(c).label.clear();
         for (int i = 0; i < 32; ++i) first_button(c).label += "\xC3\xA9";
       }, "ok"},
      {"65-byte label ending in a space", [](Config& c) { first_button(c).label = std::string(64, 'x') + " "; }, kButtons},
      {"button id in another profile", [](Config& c) { c.profiles[1].pages[0].buttons[0].id = "a"; }, kButtons},
      {"no actions", [](Config& c) { first_button(c).actions.clear(); }, kButtons},
      {"17 actions", [](Config& c) { first_button(c).actions.assign(17, json{{"type", "volume_up"}}); }, kButtons},
      {"16 actions", [](Config& c) { first_button(c).actions.assign(16, json{{"type", "volume_up"}}); }, "ok"},
      {"bad icon", [](Config& c) { first_button(c).icon_asset_id = "Play"; }, kIcon},
      {"icon checked before colour",
       [](Config& c) {
         first_button(c).icon_asset_id = "play.png";
         first_button(c).color = "red";
       },
       kIcon},
      {"upper-case colour", [](Config& c) { first_button(c).color = "#0F766E"; }, "ok"},
      {"short colour", [](Config& c) { first_button(c).color = "#0f766"; }, kColor},
      {"colour without hash", [](Config& c) { first_button(c).color = "0f766e0"; }, kColor},
      {"colour not hex", [](Config& c) { first_button(c).color = "#0f766g"; }, kColor},
      {"invalid action", [](Config& c) { first_button(c).actions = {json{{"type", "launch"}}}; },
       "unsupported deck action: launch"},
      {"switch to a later page",
       [](Config& c) { first_button(c).actions = {json{{"type", "page_switch"}, {"pageId", "more"}}}; }, "ok"},
      {"switch to a page of another profile",
       [](Config& c) {
         c.profiles[1].pages.push_back(DeckPage{"only-stream", "S", 2, {}});
         first_button(c).actions = {json{{"type", "page_switch"}, {"pageId", "only-stream"}}};
       },
       "Button Label a targets a missing page"},
      {"page target compared untrimmed",
       [](Config& c) { first_button(c).actions = {json{{"type", "page_switch"}, {"pageId", " more"}}}; },
       "Button Label a targets a missing page"},
      {"switch to a missing profile",
       [](Config& c) {
         c.profiles[1].pages[0].buttons[0].actions = {json{{"type", "profile_switch"}, {"profileId", "gaming"}}};
       },
       "Button Label d targets a missing profile"},
      {"switch to its own profile",
       [](Config& c) { first_button(c).actions = {json{{"type", "profile_switch"}, {"profileId", "work"}}}; }, "ok"},
  };
  for (const auto& c : cases) {
    Config config = valid_config();
    c.change(config);
    EXPECT_EQ(sentence(config), c.expected) << c.what;
  }
}

TEST(DeckValidation, IconNames) {
  const std::string hex24 = "0123456789abcdefABCDEF01";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"builtin:volume-mute", true},
      {"volume-mute", true},
      {"a", true},
      {std::string(48, 'a'), true},
      {"builtin:" + std::string(48, 'z'), true},
      {"builtin:", false},
      {"builtin:builtin:play", false},
      {"Play", false},
      {"play.png", false},
      {std::string(49, 'a'), false},
      {"app-icon-thing", false},
      {"", false},
      {"app-icon-custom-my-app-1a2b3c.png", true},
      {"app-icon-custom-notes-1a2b3c4d5e6F.png", true},
      {"app-icon-custom-myapp.png", false},
      {"app-icon-custom-my-app-1a2b3.png", false},
      {"app-icon-custom--1a2b3c.png", false},
      {"app-icon-custom-My-1a2b3c.png", false},
      {"app-icon-custom-" + std::string(48, 'x') + "-1a2b3c.png", true},
      {"app-icon-custom-" + std::string(49, 'x') + "-1a2b3c.png", false},
      {"app-icon-photo-" + hex24 + ".png", true},
      {"app-icon-photo-" + hex24.substr(1) + ".png", false},
      {"app-icon-" + hex24 + ".png", true},
      {"app-icon-" + hex24.substr(1) + ".png", false},
      {"app-icon-" + hex24 + "0.png", false},
      {"app-icon-" + hex24 + ".PNG", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(deck::valid_icon_id(id), ok) << id;
}
