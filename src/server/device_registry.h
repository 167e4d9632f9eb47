// Writing paired-devices.json without holding the state lock. Under the lock a caller takes a
// RegistrySave (a numbered copy of the paired devices); after releasing it, the caller writes
// that copy on the blocking pool or on its own thread. Writes are serialised, and a copy older
// than one already written is skipped, so the file always ends with the newest list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/records.h"
#include "support/result.h"

namespace server {

class RegistryWriter {
 public:
  // Writes `devices` (generation `generation`) to paired-devices.json, owner-only, through a
  // temporary file and a rename. A generation not newer than the last one written (or tried)
  // is skipped and answers as that write did: the newer list holds its change already.
  // Errors: "configuration directory unavailable", or the system's text of the failure.
  support::Status write(std::uint64_t generation, const std::vector<StoredDevice>& devices);

  // The registry file at `path` could not be read: renames it to a sibling
  // "<name>.unreadable-<time stamp>" (owner-only). When that fails it is remembered, and the
  // next write tries again and refuses to write over it otherwise.
  support::Result<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& path);

  // Tests: called inside write, before the file is touched, with the generation being written.
  void set_write_hook(std::function<void(std::uint64_t)> hook);

 private:
  support::Result<std::filesystem::path> set_aside_locked();

  std::mutex mutex_;
  std::uint64_t last_generation_ = 0;
  support::Status last_status_;
  std::optional<std::filesystem::path> unreadable_;
  std::function<void(std::uint64_t)> write_hook_;
};

// A copy of the paired devices, numbered when it was taken under the state lock.
struct RegistrySave {
  std::shared_ptr<RegistryWriter> writer;
  std::uint64_t generation = 0;
  std::vector<StoredDevice> devices;

  // Writes the copy; call without the state lock.
  support::Status write() const { return writer->write(generation, devices); }
  // write, logging a failure as "[brisquell] unable to persist paired devices: {}".
  void write_logged() const;
};

}  // namespace server
