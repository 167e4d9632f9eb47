// deck-profiles.json: reading it at start without ever destroying a file that is not used,
// and writing it after every accepted change.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "deck/deck.h"
#include "server/config.h"
#include "support/json.h"
#include "support/log.h"
#include "support/private_file.h"

namespace deck {
namespace {

constexpr std::string_view kTag = "[brisquell] ";

// A path as the error sentences show it: in double quotes, with backslash escapes.
std::string quoted(const std::filesystem::path& path) {
  return support::json(path.string()).dump(-1, ' ', false, support::json::error_handler_t::replace);
}

// The unused file found at start is moved aside before the first write replaces it; an error
// while it is still in the way.
support::Status keep_unadopted_file(DeckFile& file, const std::filesystem::path& target) {
  if (!file.unadopted || *file.unadopted != target) return {};
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    file.unadopted.reset();  // gone meanwhile: nothing left to keep
    return {};
  }
  auto moved = support::set_aside_file(target);
  if (!moved) return support::fail("the unused deck-profiles.json in its place could not be set aside: " + moved.error());
  file.unadopted.reset();
  support::log_line(kTag, "unused deck-profiles.json kept as " + support::escape(moved->filename().string()));
  return {};
}

// The file's text from the model's parts, without copying them first.
support::Result<std::string> encode(std::string_view active_profile_id, const std::vector<server::Profile>& profiles) {
  try {
    support::ordered_json j = support::ordered_json::object();
    j["activeProfileId"] = active_profile_id;
    j["profiles"] = profiles;
    return j.dump(2, ' ', false, support::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return support::fail(e.what());
  }
}

}  // namespace

support::Result<std::string> encode_deck_file(const server::StoredDeckConfig& config) {
  return encode(config.active_profile_id, config.profiles);
}

support::Result<server::StoredDeckConfig> read_deck_file(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return support::fail(parsed.error());
  auto config = server::read_stored_deck_config(*parsed);
  if (!config) return support::fail(config.error());
  if (auto valid = validate_deck_config(config->profiles, config->active_profile_id); !valid)
    return support::fail(valid.error());
  return config;
}

StoredDeck read_stored_deck(DeckFile& file, support::PictureGate* gate) {
  StoredDeck stored;
  stored.icons = read_deck_icons(gate);
  file.unadopted.reset();
  auto dir = server::config_dir();
  if (!dir) return stored;
  const auto path = *dir / kProfilesFile;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return stored;  // nothing stored yet
  // A FIFO, socket or directory under the name is refused unread, like a damaged file.
  auto text = support::read_file(path);
  auto config = text ? read_deck_file(*text)
                     : support::Result<server::StoredDeckConfig>(support::fail(text.error().message));
  if (!config) {
    file.unadopted = path;
    support::log_line(kTag, "deck-profiles.json is not used (" + support::escape(config.error()) +
                                "); the default deck is in use and the file is kept until the next deck save sets it aside");
    return stored;
  }
  stored.config = std::move(*config);
  return stored;
}

void adopt_stored_deck(server::Model& model, StoredDeck stored) {
  if (stored.config) {
    model.app_state.profiles = std::move(stored.config->profiles);
    model.app_state.active_profile_id = std::move(stored.config->active_profile_id);
  }
  for (auto& [name, asset] : stored.icons) model.assets.insert_or_assign(std::move(name), std::move(asset));
}

support::Status save_deck_config(const server::Model& model, DeckFile& file) {
  auto dir = server::config_dir();
  if (!dir) return support::fail("configuration directory unavailable");
  const auto target = *dir / kProfilesFile;
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return support::fail("could not create configuration directory: " + ec.message());
  auto text = encode(model.app_state.active_profile_id, model.app_state.profiles);
  if (!text) return support::fail("could not encode deck configuration: " + text.error());
  if (auto kept = keep_unadopted_file(file, target); !kept)
    return support::fail("failed to save deck configuration at " + quoted(target) + ": " + kept.error());
  if (auto written = support::write_private_file(target, *text); !written)
    return support::fail("failed to save deck configuration at " + quoted(target) + ": " + written.error());
  return {};
}

}  // namespace deck
