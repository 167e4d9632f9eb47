// The button deck: its configuration (profiles of pages of buttons) with its rules, the file
// deck-profiles.json, button presses with page and profile switches, and the stored button
// icons that devices fetch from /assets/.
//
// Model operations run with the state lock held by the caller; the CompanionState operations
// take it themselves, write files while holding it and broadcast after releasing it. Files are
// only read without the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/model.h"
#include "server/records.h"
#include "server/state.h"
#include "support/result.h"

namespace support {
class PictureGate;  // support/picture_gate.h
}

namespace server {
class AssetFiles;  // server/asset_files.h
class Feature;     // server/feature.h
}

namespace deck {

// ---- Rules -------------------------------------------------------------------------------

// Limits of a configuration.
inline constexpr std::size_t kMaxProfiles = 32;
inline constexpr std::size_t kMaxPages = 32;
inline constexpr std::size_t kMaxButtons = 128;
inline constexpr std::size_t kMaxActions = 16;
inline constexpr std::size_t kMaxLabelBytes = 64;

// Whether `id` is a button picture name: a built-in glyph ("builtin:volume-mute", "play"), a
// custom glyph file ("app-icon-custom-<slug>-<6 or 12 hex>.png"), a photo file
// ("app-icon-photo-<24 hex>.png") or an application icon file ("app-icon-<24 hex>.png").
bool valid_icon_id(std::string_view id);

// The first rule a configuration breaks, as the sentence shown to people; changes nothing.
support::Status validate_deck_config(const std::vector<server::Profile>& profiles, std::string_view active_profile_id);

// ---- deck-profiles.json --------------------------------------------------------------------

inline constexpr const char* kProfilesFile = "deck-profiles.json";

// What the deck keeps of its file beside the model, for one run of the deck feature. Read and
// changed with the state lock held, as the model is.
struct DeckFile {
  // A deck-profiles.json found at start but not adopted (unreadable, not JSON, a key given
  // twice, a wrong shape or a broken rule): the next save sets it aside before writing, and
  // refuses to write over it when that fails.
  std::optional<std::filesystem::path> unadopted;
};

// The file's text: pretty-printed with two-space indentation, keys in declared order
// (actions with their keys sorted), no trailing newline. Error: the encoder's text (a string
// that is not UTF-8).
support::Result<std::string> encode_deck_file(const server::StoredDeckConfig& config);
// The file's text read strictly (a key given twice refuses it), decoded and checked with
// validate_deck_config; the error says why it cannot be used.
support::Result<server::StoredDeckConfig> read_deck_file(std::string_view text);

// What start-up takes from the configuration directory: the configuration of
// deck-profiles.json when it can be read, decoded and passes the rules, and the stored icons
// as asset map entries (see read_deck_icons).
struct StoredDeck {
  std::optional<server::StoredDeckConfig> config;
  std::vector<std::pair<std::string, server::Asset>> icons;
};

// Start-up, without the state lock (it reads files). A deck-profiles.json that exists and is
// not adopted (also a FIFO, socket or directory under the name) stays untouched, is
// remembered in `file` (the next save sets it aside first) and gets one log line. `file` is
// not shared yet while this runs. The icons are decoded through `gate` when one is given.
StoredDeck read_stored_deck(DeckFile& file, support::PictureGate* gate = nullptr);
// With the state lock held: the stored configuration, when there is one, replaces the default
// deck, and the icons enter the asset map.
void adopt_stored_deck(server::Model& model, StoredDeck stored);

// Writes the model's profiles and activeProfileId to deck-profiles.json (owner-only, through a
// temporary file and a rename). Errors: "configuration directory unavailable", "could not
// create configuration directory: {}", "could not encode deck configuration: {}", "failed to
// save deck configuration at \"{path}\": {}", or the refusal to write over an unused file that
// could not be set aside.
support::Status save_deck_config(const server::Model& model, DeckFile& file);

// ---- Presses and switches ----------------------------------------------------------------------

// What a press or a test of actions leaves: the actions still to run, in order, or the error
// that ended it; and whether a page or profile switch was applied on the way (a switch stays
// applied when a later action fails).
struct Invocation {
  support::Result<std::vector<server::DeckAction>> actions;
  bool switched = false;
};

// The button with `button_id` on any page of any profile: its actions through invoke_actions.
// Error: "Deck button no longer exists. Refresh the mobile deck."
Invocation invoke_button(server::Model& model, DeckFile& file, std::string_view button_id);
// Checks each action in order, applies and saves page and profile switches at once, and
// collects the others. Errors: the action's rule, "Active deck profile no longer exists",
// "Deck action targets missing page {}", "Deck action targets missing profile {}", or the
// save's error.
Invocation invoke_actions(server::Model& model, DeckFile& file, std::vector<server::DeckAction> actions);

// The desktop window's save of the deck editor: checks the configuration, replaces the model's
// and writes the file, then pushes {"profiles","activeProfileId"}. An invalid configuration
// changes nothing; a failed write keeps the new configuration in memory and pushes nothing.
support::Status save_deck_config(const server::CompanionState& state, DeckFile& file,
                                 std::vector<server::Profile> profiles, std::string active_profile_id);

// The desktop window's test of one action: applied to the model as a press would, then
// {"music","obs","profiles","activeProfileId"} is pushed. Answers the action still to run
// (through the deck_actions::DeckActions service), or none for a switch.
support::Result<std::optional<server::DeckAction>> prepare_deck_action(const server::CompanionState& state,
                                                                      DeckFile& file, server::DeckAction action);

// ---- Icons ---------------------------------------------------------------------------------

inline constexpr std::size_t kMaxIconInputBytes = 8'388'608;
inline constexpr int kMaxIconSide = 4096;
inline constexpr int kIconSide = 512;
inline constexpr const char* kIconDirName = "deck-icons";

// The directory of stored deck icons: "deck-icons" in the configuration directory, or none
// without one. Nothing is created here.
std::optional<std::filesystem::path> icon_dir();
// Whether an id may name a file of the deck icon directory: "app-icon-*.png" without "/",
// "\", "..", and without NUL or any other control character.
bool is_icon_file_id(std::string_view asset_id);

// The stored icons as the asset route reads them: an id that is_icon_file_id allows, read from
// the icon directory when it is a regular file of at most kMaxIconInputBytes whose header does
// not declare a side above kMaxIconSide (nothing is decoded), as "image/png".
// The deck feature offers it to the program as its server::AssetFiles.
std::shared_ptr<server::AssetFiles> icon_files();

// The picture fitted, centred, into a transparent 512 x 512 RGBA PNG. Errors: "application
// icon is empty or too large", "application icon could not be decoded: {}", "application icon
// dimensions are too large" (read from the header, before decoding), "application icon could
// not be encoded: {}". Decoded through `gate` when one is given (the program's, for pictures
// from outside).
support::Result<std::vector<std::uint8_t>> normalize_icon(std::span<const std::uint8_t> image,
                                                         support::PictureGate* gate = nullptr);
// The stored name: `preferred` when it is an acceptable icon file name, else "app-icon-", the
// first 24 hex digits of the PNG's SHA-256, ".png".
std::string icon_file_name(std::span<const std::uint8_t> png, const std::optional<std::string>& preferred);

// Normalises the picture, writes it to deck-icons/<name> (owner-only) and enters it in the
// asset map; answers the name. Errors: those of normalize_icon, "configuration directory
// unavailable", "could not create deck icon directory: {}", "could not save deck icon: {}".
// The picture is decoded through `gate` when one is given (the deck feature gives the program's).
support::Result<std::string> store_custom_deck_icon(const server::CompanionState& state,
                                                    std::span<const std::uint8_t> image,
                                                    std::optional<std::string> preferred_name,
                                                    support::PictureGate* gate = nullptr);
support::Result<std::string> store_deck_icon(const server::CompanionState& state, std::span<const std::uint8_t> image,
                                             support::PictureGate* gate = nullptr);

// Start-up, without the state lock: every "app-icon-*.png" regular file of deck-icons of at
// most 8 MiB that decodes as an image (at most 4096 pixels a side), as an "image/png" asset
// under its name. Files are opened without waiting; nothing is logged. Each is decoded through
// `gate` when one is given.
std::vector<std::pair<std::string, server::Asset>> read_deck_icons(support::PictureGate* gate = nullptr);

// ---- The desktop window's deck editor --------------------------------------------------------

// What the deck feature offers the desktop window in the program's registry: the editor's save,
// the test of one action and the icon store, on the program's state and the deck's own file.
// Between the program's start and its end; outside it every call answers "the button deck is
// not running".
class DeckEditor {
 public:
  virtual ~DeckEditor() = default;
  // save_deck_config(state, file, ...) above.
  virtual support::Status save_deck_config(std::vector<server::Profile> profiles, std::string active_profile_id) = 0;
  // prepare_deck_action(state, file, ...) above.
  virtual support::Result<std::optional<server::DeckAction>> prepare_deck_action(server::DeckAction action) = 0;
  // store_custom_deck_icon and store_deck_icon above.
  virtual support::Result<std::string> store_custom_deck_icon(std::span<const std::uint8_t> image,
                                                              std::optional<std::string> preferred_name) = 0;
};

// Start-up: removes the temporary files that saves of deck-profiles.json and of icons in
// deck-icons left when the program was killed before their rename; nothing else is touched.
void remove_stale_deck_temporaries();

// ---- The feature ---------------------------------------------------------------------------

// The deck as a feature of the companion server: loads the stored deck and icons when the
// state is built (keeping its own DeckFile for the program), answers "button.invoke" and
// "deck.page.select", and offers its stored icons as the program's server::AssetFiles and its
// editor as the program's DeckEditor. Button pictures (stored ones at start and new ones from
// the editor) are decoded through `pictures`, the program's picture gate that the composition
// root hands to every feature decoding pictures from outside; without one the feature makes a
// gate of its own.
std::shared_ptr<server::Feature> feature(std::shared_ptr<support::PictureGate> pictures = nullptr);

}  // namespace deck
