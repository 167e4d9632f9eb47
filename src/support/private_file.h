// The files the program keeps and the files a user or another program may place where it
// looks (stores, LRC files, icons, the TLS identity): reading them without ever waiting on
// something that is not a plain file, writing them, and moving an unusable one aside.
// Files that hold secrets or registries are written readable only by the owner (0600),
// through a temporary sibling that is synced and then renamed over the target, so a crash
// never leaves a torn file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace support {

// The temporary sibling is the target with its extension replaced by a random UUID and
// ".tmp" ("paired-devices.json" is written through "paired-devices.<uuid>.tmp"); it is removed
// when anything fails. The parent folder must exist.
Status write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);
Status write_private_file(const std::filesystem::path& path, std::string_view text);

// A fresh name for the temporary sibling of `path`, as write_private_file uses it.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Whether `name` is the name write_private_file gives the temporary sibling of a target whose
// name without its extension is `stem`: "<stem>.<uuid>.tmp", the UUID in its lower-case
// 8-4-4-4-12 form.
bool is_temporary_sibling_name(std::string_view name, std::string_view stem);

// At start, before the program writes its stores: removes what writes that never reached their
// rename (the process was killed) left beside `path`, the temporary siblings of exactly that
// target, which may hold secrets (a copy of a device registry keeps tokens revoked since).
// Only regular files named as is_temporary_sibling_name says are removed; nothing else in the
// folder is touched, and a missing folder is no error. Answers how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// The same for a folder of many stores written through write_private_file: removes from
// `folder` the temporary siblings of every target whose stem `owns` accepts.
std::size_t remove_stale_temporaries_in(const std::filesystem::path& folder,
                                        const std::function<bool(std::string_view stem)>& owns);

// Why a file was not read.
struct FileError {
  bool missing = false;  // nothing is at the path (or a symbolic link there leads nowhere)
  std::string reason;    // the system's text ("Is a directory" for one), "not a regular file" or the size limit
  std::string message;   // a sentence naming the path and the reason
};

template <class T>
using FileResult = std::expected<T, FileError>;

inline constexpr std::uintmax_t kAnyFileSize = std::numeric_limits<std::uintmax_t>::max();

// The whole content of the regular file at `path` (symbolic links followed). Anything else
// found under the name (a FIFO, a socket, a directory, a device) is refused without being
// opened for reading, and the open itself never waits, so whatever is placed there cannot stall
// the caller; a file larger than `max_bytes` is refused too. Every reader of such files goes
// through here and treats an error as "unreadable".
FileResult<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes = kAnyFileSize);
FileResult<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path,
                                                      std::uintmax_t max_bytes = kAnyFileSize);

// A plain write of the whole file (created with 0666 before the file-creation mask, or
// truncated): for files that hold no secret. Refuses a target that exists and is not a
// regular file, without opening it, so a FIFO under the name cannot stall the caller. The
// error is the system's text ("Is a directory" for a directory), or "not a regular file".
Status write_file(const std::filesystem::path& path, std::string_view text);

// Moves a file the program could not use out of the way of the next write: renames it to the
// sibling "<name>.unreadable-<time stamp>" (with a random suffix when that exists) and makes
// a regular file readable by the owner only (a directory, FIFO or socket keeps its mode, so
// whatever uses it is not locked out). Answers the new path, or the system's text of the failure.
Result<std::filesystem::path> set_aside_file(const std::filesystem::path& path);

}  // namespace support
