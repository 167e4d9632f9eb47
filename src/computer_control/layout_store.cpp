// The layout store: computer-layout.json read and checked at start, and the saves that keep the
// file and memory together. Memory changes only after its file was written.
#include "computer_control/layout_store.h"

#include <mutex>
#include <system_error>

#include "server/config.h"
#include "support/private_file.h"

namespace computer_control {

struct ComputerLayoutStore::Shared {
  std::optional<std::filesystem::path> path;
  // Held across a whole save or update (read, change, write, replace), so that saves are
  // serialised end to end and none is lost; taken before the two locks below.
  std::mutex write_mutex;
  mutable std::mutex error_mutex;
  std::optional<std::string> load_error;
  mutable std::mutex layout_mutex;
  ComputerLayout layout;
  // The same layout, shared read-only with the pointer paths; replaced with it.
  std::shared_ptr<const ComputerLayout> snapshot = std::make_shared<const ComputerLayout>();

  // Called with layout_mutex held.
  void set_layout(ComputerLayout next) {
    layout = std::move(next);
    snapshot = std::make_shared<const ComputerLayout>(layout);
  }
};

namespace {

constexpr std::string_view kCannotRead = "Saved computer layout cannot be read: ";

// The parent folder of `path`, created with its missing ancestors.
support::Status prepare_folder(const std::optional<std::filesystem::path>& path) {
  if (!path) return support::fail("configuration directory unavailable");
  const auto parent = path->parent_path();
  if (parent.empty()) return support::fail("invalid layout path");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return support::fail(ec.message());
  return {};
}

support::Status write_layout(const std::filesystem::path& path, const ComputerLayout& layout) {
  std::string text;
  try {
    text = layout_file_text(layout);
  } catch (const std::exception& e) {
    return support::fail(e.what());
  }
  return support::write_private_file(path, text);
}

}  // namespace

ComputerLayoutStore::ComputerLayoutStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ComputerLayoutStore ComputerLayoutStore::load() {
  auto dir = server::config_dir();
  if (!dir) return load_from(std::nullopt);
  return load_from(*dir / kLayoutFile);
}

ComputerLayoutStore ComputerLayoutStore::load_from(std::optional<std::filesystem::path> path) {
  auto shared = std::make_shared<Shared>();
  shared->path = std::move(path);
  auto keep = [&](std::string error) {
    shared->load_error = std::move(error);
    return ComputerLayoutStore(shared);
  };
  if (!shared->path) return keep("Configuration directory unavailable");
  auto bytes = support::read_file(*shared->path);
  if (!bytes) {
    if (bytes.error().missing) return ComputerLayoutStore(shared);
    return keep(std::string(kCannotRead) + bytes.error().reason);
  }
  auto layout = parse_computer_layout(*bytes);
  if (!layout) return keep(std::string(kCannotRead) + layout.error());
  if (auto valid = layout->validate(); !valid) return keep(valid.error());
  shared->set_layout(std::move(*layout));
  return ComputerLayoutStore(shared);
}

ComputerLayout ComputerLayoutStore::get() const {
  std::lock_guard lock(shared_->layout_mutex);
  return shared_->layout;
}

std::shared_ptr<const ComputerLayout> ComputerLayoutStore::shared_layout() const {
  std::lock_guard lock(shared_->layout_mutex);
  return shared_->snapshot;
}

std::optional<std::string> ComputerLayoutStore::load_error() const {
  std::lock_guard lock(shared_->error_mutex);
  return shared_->load_error;
}

const std::optional<std::filesystem::path>& ComputerLayoutStore::path() const { return shared_->path; }

support::Result<ComputerLayout> ComputerLayoutStore::read() const {
  if (auto error = load_error()) return support::fail(*error);
  return get();
}

namespace {

// The save's steps after the load error check, with the write lock held by the caller.
template <class Shared>
support::Result<ComputerLayout> save_locked(Shared& shared, ComputerLayout layout) {
  if (auto valid = layout.validate(); !valid) return support::fail(valid.error());
  if (auto folder = prepare_folder(shared.path); !folder) return support::fail(folder.error());
  if (auto written = write_layout(*shared.path, layout); !written) return support::fail(written.error());
  std::lock_guard lock(shared.layout_mutex);
  shared.set_layout(layout);
  return layout;
}

}  // namespace

support::Result<ComputerLayout> ComputerLayoutStore::save(ComputerLayout layout) const {
  std::lock_guard write(shared_->write_mutex);
  if (auto error = load_error()) return support::fail(*error);
  return save_locked(*shared_, std::move(layout));
}

support::Result<ComputerLayout> ComputerLayoutStore::update(
    const std::function<support::Result<ComputerLayout>(ComputerLayout)>& change) const {
  std::lock_guard write(shared_->write_mutex);
  auto current = read();
  if (!current) return current;
  auto next = change(*current);
  if (!next) return next;
  // Nothing changed: nothing to write.
  if (*next == *current) return next;
  return save_locked(*shared_, std::move(*next));
}

support::Status ComputerLayoutStore::reset() const {
  std::lock_guard write(shared_->write_mutex);
  std::lock_guard error_lock(shared_->error_mutex);
  std::lock_guard layout_lock(shared_->layout_mutex);
  if (auto folder = prepare_folder(shared_->path); !folder) return folder;
  if (auto written = write_layout(*shared_->path, ComputerLayout{}); !written) return written;
  shared_->set_layout(ComputerLayout{});
  shared_->load_error.reset();
  return {};
}

support::Result<bool> ComputerLayoutStore::place_linked_computer(std::string_view id, std::string_view name) const {
  bool placed = false;
  auto saved = update([&](ComputerLayout layout) -> support::Result<ComputerLayout> {
    if (layout.find(id)) return layout;
    if (auto added = layout.add_nearby(ComputerPlacement{std::string(id), std::string(name), 0, 0, 1, 1, true});
        !added)
      return support::fail(added.error());
    placed = true;
    return layout;
  });
  if (!saved) return support::fail(saved.error());
  return placed;
}

support::Result<ComputerLayout> ComputerLayoutStore::remove_computer(std::string_view id) const {
  return update([&](ComputerLayout layout) -> support::Result<ComputerLayout> {
    if (auto reflowed = layout.remove_and_reflow(id); !reflowed) return support::fail(reflowed.error());
    return layout;
  });
}

}  // namespace computer_control
