#include "server/device_registry.h"

#include <system_error>

#include "server/config.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/private_file.h"
#include "support/random.h"
#include "support/time.h"

namespace server {
namespace {

constexpr std::string_view kTag = "[brisquell] ";

}  // namespace

support::Status RegistryWriter::write(std::uint64_t generation, const std::vector<StoredDevice>& devices) {
  std::lock_guard lock(mutex_);
  if (generation <= last_generation_) return last_status_;
  last_generation_ = generation;
  if (write_hook_) write_hook_(generation);

  last_status_ = [&]() -> support::Status {
    auto dir = config_dir();
    if (!dir) return support::fail("configuration directory unavailable");
    const auto target = *dir / kPairedDevicesFile;

    if (unreadable_) {
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::symlink_status(*unreadable_, ec))) {
        unreadable_.reset();  // removed meanwhile: nothing left to protect
      } else if (auto moved = set_aside_locked(); !moved) {
        return support::fail("the unreadable paired-device registry could not be set aside: " + moved.error());
      } else {
        support::log_line(kTag, "unreadable paired-device registry kept as " + support::escape(moved->filename().string()));
      }
    }

    if (target.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(target.parent_path(), ec);
      if (ec) return support::fail(ec.message());
    }
    return support::write_private_file(target, write_stored_devices(devices));
  }();
  return last_status_;
}

support::Result<std::filesystem::path> RegistryWriter::set_aside_unreadable(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  unreadable_ = path;
  return set_aside_locked();
}

support::Result<std::filesystem::path> RegistryWriter::set_aside_locked() {
  // It holds device tokens: the kept copy stays readable by the owner only.
  auto target = support::set_aside_file(*unreadable_);
  if (!target) return target;
  unreadable_.reset();
  return target;
}

void RegistryWriter::set_write_hook(std::function<void(std::uint64_t)> hook) {
  std::lock_guard lock(mutex_);
  write_hook_ = std::move(hook);
}

void RegistrySave::write_logged() const {
  if (auto r = write(); !r) support::log_line(kTag, "unable to persist paired devices: " + r.error());
}

}  // namespace server
