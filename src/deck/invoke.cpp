// Button presses, the desktop window's test of one action and its save of the deck editor.
#include <nlohmann/json.hpp>

#include <utility>

#include "deck/deck.h"
#include "deck_actions/deck_actions.h"

namespace deck {
namespace {

using server::DeckAction;
using server::Profile;
using support::json;

bool executable_type(std::string_view type) {
  return type == "hotkey" || type == "open_app" || type == "open_url" || type == "volume_up" ||
         type == "volume_down" || type == "volume_mute" || type == "media_next" || type == "media_previous" ||
         type == "media_play_pause" || type == "obs_mute_toggle" || type == "obs_scene_switch" ||
         type == "obs_record_toggle" || type == "obs_stream_toggle" || type == "obs_source_toggle";
}

Profile* find_profile(server::Model& model, std::string_view id) {
  for (Profile& p : model.app_state.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

json deck_parts(const server::AppState& app) {
  return json{{"profiles", app.profiles}, {"activeProfileId", app.active_profile_id}};
}

}  // namespace

Invocation invoke_button(server::Model& model, DeckFile& file, std::string_view button_id) {
  for (const Profile& profile : model.app_state.profiles)
    for (const server::DeckPage& page : profile.pages)
      for (const server::DeckButton& button : page.buttons)
        if (button.id == button_id) return invoke_actions(model, file, button.actions);
  return Invocation{support::fail("Deck button no longer exists. Refresh the mobile deck."), false};
}

Invocation invoke_actions(server::Model& model, DeckFile& file, std::vector<DeckAction> actions) {
  Invocation out{std::vector<DeckAction>{}, false};
  auto end_with = [&](std::string sentence) {
    out.actions = support::fail(std::move(sentence));
    return std::move(out);
  };
  for (DeckAction& action : actions) {
    if (auto valid = deck_actions::validate_action(action); !valid) return end_with(valid.error());
    const std::string& type = action["type"].get_ref<const std::string&>();
    if (executable_type(type)) {
      out.actions->push_back(std::move(action));
      continue;
    }
    if (type == "page_switch") {
      const std::string& page_id = action["pageId"].get_ref<const std::string&>();
      Profile* active = find_profile(model, model.app_state.active_profile_id);
      if (!active) return end_with("Active deck profile no longer exists");
      bool found = false;
      for (const server::DeckPage& page : active->pages) found = found || page.id == page_id;
      if (!found) return end_with("Deck action targets missing page " + page_id);
      active->active_page_id = page_id;
    } else if (type == "profile_switch") {
      const std::string& profile_id = action["profileId"].get_ref<const std::string&>();
      if (!find_profile(model, profile_id)) return end_with("Deck action targets missing profile " + profile_id);
      model.app_state.active_profile_id = profile_id;
    } else {
      return end_with("unsupported deck action: " + type);
    }
    out.switched = true;
    if (auto saved = save_deck_config(model, file); !saved) return end_with(saved.error());
  }
  return out;
}

support::Status save_deck_config(const server::CompanionState& state, DeckFile& file, std::vector<Profile> profiles,
                                 std::string active_profile_id) {
  if (auto valid = validate_deck_config(profiles, active_profile_id); !valid) return valid;
  json parts;
  {
    auto model = state.lock_model();
    model->app_state.profiles = std::move(profiles);
    model->app_state.active_profile_id = std::move(active_profile_id);
    if (auto saved = save_deck_config(*model, file); !saved) return saved;
    parts = deck_parts(model->app_state);
  }
  server::broadcast(state, server::state_patch_message(std::move(parts)));
  return {};
}

support::Result<std::optional<DeckAction>> prepare_deck_action(const server::CompanionState& state, DeckFile& file,
                                                               DeckAction action) {
  Invocation invocation;
  json parts;
  {
    auto model = state.lock_model();
    std::vector<DeckAction> one;
    one.push_back(std::move(action));
    invocation = invoke_actions(*model, file, std::move(one));
    if (invocation.actions) {
      const auto& app = model->app_state;
      parts = json{{"music", app.music}, {"obs", app.obs}, {"profiles", app.profiles},
                   {"activeProfileId", app.active_profile_id}};
    } else if (invocation.switched) {
      parts = deck_parts(model->app_state);
    }
  }
  // A switch applied before the failure is announced too, so devices do not keep showing a
  // page the deck has left.
  if (!parts.is_null()) server::broadcast(state, server::state_patch_message(std::move(parts)));
  if (!invocation.actions) return support::fail(invocation.actions.error());
  if (invocation.actions->empty()) return std::optional<DeckAction>();
  return std::optional<DeckAction>(std::move(invocation.actions->front()));
}

}  // namespace deck
