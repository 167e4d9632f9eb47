// Presses and tests of actions: switches applied and saved at once, the other actions handed
// back in order, the pushes of the desktop window's operations, and the rows behind the real
// client-message dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "deck/deck.h"
#include "deck_actions/deck_actions.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "fixtures/keyboard_link.h"
#include "keyboard/keyboard.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/dispatcher.h"
#include "support/private_file.h"

using server::DeckButton;
using server::DeckPage;
using server::Profile;
using support::json;

namespace {

constexpr const char* kPhone = "phone-token";

json hotkey() { return json{{"type", "hotkey"}, {"keys", {"primary", "c"}}}; }
json page_switch(const char* id) { return json{{"type", "page_switch"}, {"pageId", id}}; }
json profile_switch(const char* id) { return json{{"type", "profile_switch"}, {"profileId", id}}; }
json open_url() { return json{{"type", "open_url"}, {"url", "https://example.com/deck"}}; }

// Profile "work" (pages "main", "more") and profile "stream" (page "live").
std::vector<Profile> profiles() {
  auto button = [](const char* id, std::vector<json> actions) {
    return DeckButton{id, id, std::nullopt, "#123456", std::move(actions)};
  };
  DeckPage main{"main", "Main", 4,
                {button("combo", {hotkey(), page_switch("more"), open_url()}),
                 button("copy", {hotkey()}),
                 button("to-stream", {profile_switch("stream")})}};
  DeckPage more{"more", "More", 3, {button("back", {page_switch("main")}), button("fails", {open_url(), hotkey()})}};
  DeckPage live{"live", "Live", 2, {button("scene", {json{{"type", "obs_scene_switch"}, {"sceneName", "Cam"}}})}};
  return {Profile{"work", "Work", "main", {main, more}}, Profile{"stream", "Stream", "live", {live}}};
}

class DeckInvoke : public ::testing::Test {
 protected:
  DeckInvoke() {
    platform::sim_reset();
    platform::journal_clear();
    auto model = state.lock_model();
    model->app_state.profiles = profiles();
    model->app_state.active_profile_id = "work";
    // A button whose second action no configuration would pass (held in memory only).
    model->app_state.profiles[0].pages[0].buttons.push_back(
        DeckButton{"broken", "broken", std::nullopt, "#123456", {page_switch("more"), json{{"type", "teleport"}}}});
  }

  server::Profile& work(server::Model& m) { return m.app_state.profiles[0]; }

  std::optional<std::string> stored_page() {
    auto text = support::read_file(config.path() / "deck-profiles.json");
    if (!text) return std::nullopt;
    return json::parse(*text)["profiles"][0]["activePageId"].get<std::string>();
  }

  void dispatch(const std::string& text) { dispatch_to(state, text); }
  void dispatch_to(const server::CompanionState& to, const std::string& text) {
    boost::asio::io_context runtime;
    const server::RunContext ctx = fixtures::run_context(to);
    bool finished = false;
    boost::asio::co_spawn(runtime, server::handle_client_message(ctx, kPhone, text, false),
                          [&](std::exception_ptr e) { finished = !e; });
    runtime.run();
    ASSERT_TRUE(finished);
  }

  fixtures::TempConfigDir config;
  server::CompanionState state = fixtures::paired_state(kPhone);
  fixtures::PushCollector pushes{state};
  deck::DeckFile file;  // nothing left unadopted
};

std::string error_of(const deck::Invocation& i) { return i.actions ? "ok" : i.actions.error(); }

}  // namespace

TEST_F(DeckInvoke, SwitchesApplyAtOnceAndTheOtherActionsComeBackInOrder) {
  auto model = state.lock_model();
  auto got = deck::invoke_button(*model, file, "combo");
  ASSERT_TRUE(got.actions) << got.actions.error();
  EXPECT_EQ(*got.actions, (std::vector<json>{hotkey(), open_url()}));
  EXPECT_TRUE(got.switched);
  EXPECT_EQ(work(*model).active_page_id, "more");
  EXPECT_EQ(stored_page(), "more") << "saved before anything runs";
}

TEST_F(DeckInvoke, AFailureLaterInThePressKeepsTheSwitchAndRunsNothing) {
  auto model = state.lock_model();
  auto got = deck::invoke_button(*model, file, "broken");
  EXPECT_EQ(error_of(got), "unsupported deck action: teleport");
  EXPECT_TRUE(got.switched);
  EXPECT_EQ(work(*model).active_page_id, "more");
  EXPECT_EQ(stored_page(), "more");
}

TEST_F(DeckInvoke, ButtonsAreFoundOnEveryPageOfEveryProfile) {
  auto model = state.lock_model();
  auto back = deck::invoke_button(*model, file, "back");  // on "more", not the active page
  ASSERT_TRUE(back.actions);
  EXPECT_TRUE(back.actions->empty());
  auto scene = deck::invoke_button(*model, file, "scene");  // in another profile
  ASSERT_TRUE(scene.actions);
  EXPECT_EQ(scene.actions->size(), 1u);
  EXPECT_FALSE(scene.switched);
  EXPECT_EQ(error_of(deck::invoke_button(*model, file, "gone")), "Deck button no longer exists. Refresh the mobile deck.");
  EXPECT_EQ(error_of(deck::invoke_button(*model, file, "Copy")), "Deck button no longer exists. Refresh the mobile deck.");
}

TEST_F(DeckInvoke, SwitchTargetsAndTheirErrors) {
  auto model = state.lock_model();
  EXPECT_EQ(error_of(deck::invoke_actions(*model, file, {page_switch("live")})), "Deck action targets missing page live");
  EXPECT_EQ(error_of(deck::invoke_actions(*model, file, {page_switch(" more")})), "Deck action targets missing page  more");
  EXPECT_EQ(error_of(deck::invoke_actions(*model, file, {profile_switch("gaming")})),
            "Deck action targets missing profile gaming");
  EXPECT_FALSE(stored_page()) << "nothing was saved";
  // A profile switch keeps each profile's own page, and one to the active profile still saves.
  ASSERT_TRUE(deck::invoke_actions(*model, file, {profile_switch("work")}).actions);
  EXPECT_EQ(stored_page(), "main");
  ASSERT_TRUE(deck::invoke_actions(*model, file, {profile_switch("stream")}).actions);
  EXPECT_EQ(model->app_state.active_profile_id, "stream");
  EXPECT_EQ(work(*model).active_page_id, "main");
  model->app_state.active_profile_id = "vanished";
  EXPECT_EQ(error_of(deck::invoke_actions(*model, file, {page_switch("main")})), "Active deck profile no longer exists");
}

TEST_F(DeckInvoke, AFailedSaveEndsThePressWithTheSwitchInMemory) {
  fixtures::ScopedEnv no_dir("ORBALUNE_CONFIG_DIR", std::nullopt);
  fixtures::ScopedEnv no_home("HOME", std::nullopt);
  auto model = state.lock_model();
  auto got = deck::invoke_button(*model, file, "combo");
  EXPECT_EQ(error_of(got), "configuration directory unavailable");
  EXPECT_TRUE(got.switched);
  EXPECT_EQ(work(*model).active_page_id, "more");
}

TEST_F(DeckInvoke, DesktopSaveValidatesReplacesWritesAndPushes) {
  auto changed = profiles();
  changed[1].name = "Streaming";
  EXPECT_EQ(deck::save_deck_config(state, file, changed, "nowhere").error(), "Active profile does not exist");
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_EQ(state.lock_model()->app_state.profiles[1].name, "Stream");
  EXPECT_FALSE(stored_page());

  ASSERT_TRUE(deck::save_deck_config(state, file, changed, "stream"));
  auto sent = pushes.take_texts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json({{"type", "state.patch"}, {"state", {{"profiles", changed}, {"activeProfileId", "stream"}}}})
                         .dump());
  EXPECT_TRUE(sent[0].starts_with(R"({"state":{"activeProfileId":"stream","profiles":[)"));
  EXPECT_EQ(stored_page(), "main");

  std::filesystem::remove(config.path() / "deck-profiles.json");
  std::filesystem::create_directory(config.path() / "deck-profiles.json");
  std::ofstream(config.path() / "deck-profiles.json" / "x") << "x";
  changed[1].name = "Later";
  EXPECT_TRUE(deck::save_deck_config(state, file, changed, "work").error().starts_with("failed to save deck configuration"));
  EXPECT_EQ(state.lock_model()->app_state.profiles[1].name, "Later") << "kept in memory";
  EXPECT_TRUE(pushes.take().empty()) << "not announced";
}

TEST_F(DeckInvoke, DesktopTestOfAnAction) {
  auto none = deck::prepare_deck_action(state, file, page_switch("more"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["state"].size(), 4u);
  EXPECT_EQ(sent[0]["state"]["profiles"][0]["activePageId"], "more");
  EXPECT_TRUE(sent[0]["state"].contains("music"));
  EXPECT_TRUE(sent[0]["state"].contains("obs"));

  auto action = deck::prepare_deck_action(state, file, hotkey());
  ASSERT_TRUE(action && action->has_value());
  EXPECT_EQ(**action, hotkey());
  EXPECT_EQ(pushes.take().size(), 1u) << "a patch in which nothing changed";

  EXPECT_EQ(deck::prepare_deck_action(state, file, page_switch("nowhere")).error(), "Deck action targets missing page nowhere");
  EXPECT_TRUE(pushes.take().empty());

  // A switch applied before its save failed is announced after all.
  fixtures::ScopedEnv no_dir("ORBALUNE_CONFIG_DIR", std::nullopt);
  fixtures::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(deck::prepare_deck_action(state, file, page_switch("main")).error(), "configuration directory unavailable");
  sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["state"].size(), 2u);
  EXPECT_EQ(sent[0]["state"]["profiles"][0]["activePageId"], "main");
}

// ---- The rows ----------------------------------------------------------------------------------

class DeckRows : public DeckInvoke {
 protected:
  DeckRows() {
    attached = fixtures::attach_features(
        state, {keyboard::feature({.start_helper = keyboard.starter()}), deck_actions::feature(), deck::feature()});
  }
  fixtures::RecordingKeyboard keyboard;
  server::AttachedFeatures attached;
};

TEST_F(DeckRows, APressRunsItsActionsThenPatchesFourParts) {
  dispatch(R"({"type":"button.invoke","buttonId":"combo"})");
  EXPECT_EQ(keyboard.wait_for_lines(2), (std::vector<std::string>{R"({"keys":[6],"modifiers":8,"type":"keyboard"})",
                                                                   R"({"keys":[],"modifiers":0,"type":"keyboard"})"}));
  std::vector<json> opened;
  for (const auto& e : platform::journal_entries())
    if (e["api"] == "process.run") opened.push_back(e);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["args"], json::array({"https://example.com/deck"}));
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.patch");
  EXPECT_EQ(sent[0]["state"].size(), 4u);
  EXPECT_EQ(sent[0]["state"]["profiles"][0]["activePageId"], "more");
}

TEST_F(DeckRows, FailuresArePushedAndTheRestStillRuns) {
  platform::sim_reset(json{{"programs", {{"open", {{"exit", 1}, {"stderr", "no browser\n"}}}}}});
  dispatch(R"({"type":"button.invoke","buttonId":"fails"})");
  EXPECT_EQ(keyboard.wait_for_lines(2).size(), 2u) << "the hotkey after the failed launch still ran";
  auto sent = pushes.take_texts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"code":"deck_action_failed","message":"could not open URL: no browser","type":"error"})");
  EXPECT_TRUE(sent[1].starts_with(R"({"state":{"activeProfileId":"work","music":)"));
}

// A program without deck actions: each action of a press fails, and the press still ends with
// its patch.
TEST_F(DeckInvoke, WithoutDeckActionsEveryActionOfAPressFails) {
  auto attached = fixtures::attach_features(state, {deck::feature()});
  dispatch(R"({"type":"button.invoke","buttonId":"copy"})");
  auto sent = pushes.take_texts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"code":"deck_action_failed","message":"deck actions are not available","type":"error"})");
  EXPECT_TRUE(sent[1].starts_with(R"({"state":{"activeProfileId":"work","music":)"));
}

TEST_F(DeckRows, AnInvalidPressIsRefusedAndALeftoverSwitchAnnounced) {
  dispatch(R"({"type":"button.invoke","buttonId":"gone"})");
  EXPECT_EQ(pushes.take_texts(),
            std::vector<std::string>{
                R"({"code":"deck_action_invalid","message":"Deck button no longer exists. Refresh the mobile deck.","type":"error"})"});
  dispatch(R"({"type":"button.invoke","buttonId":"broken"})");
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dump(), R"({"code":"deck_action_invalid","message":"unsupported deck action: teleport","type":"error"})");
  EXPECT_EQ(sent[1]["state"].size(), 2u);
  EXPECT_EQ(sent[1]["state"]["profiles"][0]["activePageId"], "more");
  dispatch(R"({"type":"button.invoke","buttonId":7})");
  EXPECT_TRUE(pushes.take().empty());
}

TEST_F(DeckRows, PageSelectionSwitchesSavesAndPatchesTheProfiles) {
  dispatch(R"({"type":"deck.page.select","pageId":"more"})");
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["state"].size(), 1u);
  EXPECT_EQ(sent[0]["state"]["profiles"][0]["activePageId"], "more");
  EXPECT_EQ(stored_page(), "more");
  for (const char* ignored : {R"({"type":"deck.page.select","pageId":"live"})", R"({"type":"deck.page.select"})",
                              R"({"type":"deck.page.select","pageId":"nowhere"})",
                              R"({"type":"deck.page.select","pageId":["more"]})"})
    dispatch(ignored);
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_EQ(stored_page(), "more");
}

TEST_F(DeckRows, PageSelectionWithoutAnActiveProfileChangesNothing) {
  state.lock_model()->app_state.active_profile_id = "vanished";
  dispatch(R"({"type":"deck.page.select","pageId":"more"})");
  EXPECT_TRUE(pushes.take().empty());
}

TEST_F(DeckRows, AttachingLoadsTheStoredDeck) {
  fixtures::TempConfigDir other;
  std::ofstream(other.path() / "deck-profiles.json")
      << json({{"activeProfileId", "stream"}, {"profiles", profiles()}}).dump();
  auto fresh = fixtures::paired_state(kPhone);
  auto fresh_attached = fixtures::attach_features(fresh, {deck::feature()});
  EXPECT_EQ(fresh.lock_model()->app_state.active_profile_id, "stream");
}

TEST_F(DeckRows, AnUnusedFileIsReportedAtAttachAndSetAsideByTheFirstSaveOfThatProgram) {
  fixtures::TempConfigDir other;
  const auto path = other.path() / "deck-profiles.json";
  std::ofstream(path) << "not json";
  fixtures::LogCapture logs;
  auto first = fixtures::paired_state(kPhone);
  auto first_attached = fixtures::attach_features(first, {deck::feature()});
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("[brisquell] deck-profiles.json is not used (")) << logs.lines()[0];
  EXPECT_EQ(first.lock_model()->app_state.profiles, server::default_deck().profiles);
  // The first save of that program keeps the unused file aside before writing.
  dispatch_to(first, R"({"type":"deck.page.select","pageId":"main"})");
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(other.path()))
    if (e.path().filename().string().starts_with("deck-profiles.json.unreadable-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*support::read_file(kept[0]), "not json");
  EXPECT_TRUE(deck::read_deck_file(*support::read_file(path)));
  // The next program finds a file it can use and has nothing to set aside.
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(logs.lines()[1].starts_with("[brisquell] unused deck-profiles.json kept as deck-profiles.json.unreadable-"))
      << logs.lines()[1];
  auto second = fixtures::paired_state(kPhone);
  auto second_attached = fixtures::attach_features(second, {deck::feature()});
  EXPECT_EQ(logs.lines().size(), 2u) << "nothing to report";
  dispatch_to(second, R"({"type":"deck.page.select","pageId":"main"})");
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(other.path()))
    aside += e.path().filename().string().starts_with("deck-profiles.json.unreadable-");
  EXPECT_EQ(aside, 1u);
}
