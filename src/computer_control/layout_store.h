// This computer's layout in memory and in computer-layout.json. Loaded once at start; a file that
// cannot be read or does not validate leaves the store empty with the reason kept as its load
// error, and every write refuses with that text until reset succeeds, so a damaged file is never
// overwritten unasked.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "computer_control/layout.h"
#include "support/result.h"

namespace computer_control {

inline constexpr const char* kLayoutFile = "computer-layout.json";

// A cheap handle: copies share the layout, the kept load error and the file.
class ComputerLayoutStore {
 public:
  // From computer-layout.json in the configuration directory; never fails. No directory: kept
  // error "Configuration directory unavailable". Missing file: empty, no error. Unreadable or
  // not a layout: "Saved computer layout cannot be read: {reason}". Not valid: the validation
  // message.
  static ComputerLayoutStore load();
  // The same for a file at `path` (none: no configuration directory).
  static ComputerLayoutStore load_from(std::optional<std::filesystem::path> path);

  // A copy of the current layout.
  ComputerLayout get() const;
  // The current layout, shared and never changed (a change replaces it): the pointer path's
  // read, one short lock and no copy.
  std::shared_ptr<const ComputerLayout> shared_layout() const;
  // The kept load error, else a copy of the current layout.
  support::Result<ComputerLayout> read() const;
  std::optional<std::string> load_error() const;
  const std::optional<std::filesystem::path>& path() const;

  // Writes `layout` to the file (owner-only, atomically) and makes it current; answers it.
  // Refusals, which change neither file nor memory: the kept load error, the validation
  // message, "configuration directory unavailable", "invalid layout path", the system's text.
  // Saves are serialised end to end with each other and with update.
  support::Result<ComputerLayout> save(ComputerLayout layout) const;

  // Read, change and save as one step: `change` gets the current layout and answers the one to
  // save (or a message, which is answered and nothing is saved). No save of another caller can
  // land between the read and the write, so no update is lost. Refuses first with the kept load
  // error. When `change` answers the layout unchanged, nothing is written.
  support::Result<ComputerLayout> update(const std::function<support::Result<ComputerLayout>(ComputerLayout)>& change) const;

  // An empty layout in the file and in memory, the load error cleared; also while an error is
  // kept. On failure nothing changes.
  support::Status reset() const;

  // A newly linked computer's place (pair_computer): unless a placement with `id` exists, it is
  // added next to the others as an enabled 1 x 1 placement and saved. Answers true when it was
  // placed, false when it was already there; or the message of add_nearby or the save.
  support::Result<bool> place_linked_computer(std::string_view id, std::string_view name) const;

  // The layout without `id`, reflowed so everyone still touches a neighbour (unlink_computer),
  // saved; or the message of the reflow or the save.
  support::Result<ComputerLayout> remove_computer(std::string_view id) const;

 private:
  struct Shared;
  explicit ComputerLayoutStore(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace computer_control
