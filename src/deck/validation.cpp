// The rules every adopted deck configuration passes.
#include <nlohmann/json.hpp>

#include <string>
#include <unordered_set>

#include "deck/deck.h"
#include "deck_actions/deck_actions.h"
#include "support/utf8.h"

namespace deck {
namespace {

using server::DeckAction;
using server::DeckButton;
using server::DeckPage;
using server::Profile;

constexpr std::size_t kMaxSlug = 48;

bool slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool slug(std::string_view text) {
  if (text.empty() || text.size() > kMaxSlug) return false;
  for (char c : text)
    if (!slug_char(c)) return false;
  return true;
}

bool hex_digits(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text)
    if (!hex_char(c)) return false;
  return true;
}

bool builtin_name(std::string_view id) {
  if (id.starts_with("app-icon-") || id.find('.') != std::string_view::npos) return false;
  if (id.starts_with("builtin:")) id.remove_prefix(8);
  return slug(id);
}

// "app-icon-" + middle + ".png": the middle, or none.
std::optional<std::string_view> file_middle(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || !id.ends_with(".png") || id.size() < prefix.size() + 4) return std::nullopt;
  return id.substr(prefix.size(), id.size() - prefix.size() - 4);
}

bool custom_file(std::string_view id) {
  if (id.size() < 20) return false;
  auto middle = file_middle(id, "app-icon-custom-");
  if (!middle) return false;
  const std::size_t dash = middle->rfind('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view colour = middle->substr(dash + 1);
  return slug(middle->substr(0, dash)) && (hex_digits(colour, 6) || hex_digits(colour, 12));
}

bool digest_file(std::string_view id, std::string_view prefix) {
  auto middle = file_middle(id, prefix);
  return middle && hex_digits(*middle, 24);
}

bool valid_color(std::string_view color) { return color.size() == 7 && color[0] == '#' && hex_digits(color.substr(1), 6); }

const std::string* switch_target(const DeckAction& action, const char* type, const char* key) {
  auto t = action.find("type");
  if (t == action.end() || !t->is_string() || t->get_ref<const std::string&>() != type) return nullptr;
  auto k = action.find(key);
  return k != action.end() && k->is_string() ? &k->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool valid_icon_id(std::string_view id) {
  return builtin_name(id) || custom_file(id) || digest_file(id, "app-icon-photo-") || digest_file(id, "app-icon-");
}

support::Status validate_deck_config(const std::vector<Profile>& profiles, std::string_view active_profile_id) {
  if (profiles.empty() || profiles.size() > kMaxProfiles)
    return support::fail("Deck configuration must contain between 1 and 32 profiles");
  bool active_found = false;
  for (const Profile& p : profiles) active_found = active_found || p.id == active_profile_id;
  if (!active_found) return support::fail("Active profile does not exist");

  std::unordered_set<std::string_view> profile_ids;
  std::unordered_set<std::string_view> button_ids;
  std::unordered_set<std::string_view> page_ids;
  for (const Profile& profile : profiles) {
    if (profile.id.empty() || support::is_blank(profile.name) || !profile_ids.insert(profile.id).second)
      return support::fail("Profiles must have unique IDs and names");
    if (profile.pages.empty() || profile.pages.size() > kMaxPages)
      return support::fail("Each profile must contain between 1 and 32 pages");
    auto has_page = [&](std::string_view id) {
      for (const DeckPage& page : profile.pages)
        if (page.id == id) return true;
      return false;
    };
    if (!has_page(profile.active_page_id)) return support::fail("Active page is missing from " + profile.name);

    page_ids.clear();
    for (const DeckPage& page : profile.pages) {
      if (page.id.empty() || support::is_blank(page.name) || !page_ids.insert(page.id).second)
        return support::fail("Pages must have unique IDs and names within a profile");
      if (page.columns < 2 || page.columns > 8 || page.buttons.size() > kMaxButtons)
        return support::fail("Page columns or button count is outside the supported range");
      for (const DeckButton& button : page.buttons) {
        if (button.id.empty() || support::is_blank(button.label) || button.label.size() > kMaxLabelBytes ||
            !button_ids.insert(button.id).second || button.actions.empty() || button.actions.size() > kMaxActions)
          return support::fail("Buttons must have unique IDs, labels, and at least one action");
        if (button.icon_asset_id && !valid_icon_id(*button.icon_asset_id))
          return support::fail("Button icon identifier is invalid");
        if (!valid_color(button.color)) return support::fail("Button colors must use six-digit hexadecimal values");
        for (const DeckAction& action : button.actions) {
          if (auto valid = deck_actions::validate_action(action); !valid) return valid;
          if (const std::string* page_id = switch_target(action, "page_switch", "pageId")) {
            if (!has_page(*page_id)) return support::fail("Button " + button.label + " targets a missing page");
          } else if (const std::string* profile_id = switch_target(action, "profile_switch", "profileId")) {
            bool found = false;
            for (const Profile& p : profiles) found = found || p.id == *profile_id;
            if (!found) return support::fail("Button " + button.label + " targets a missing profile");
          }
        }
      }
    }
  }
  return {};
}

}  // namespace deck
