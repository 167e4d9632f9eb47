#include "support/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "support/clock.h"
#include "support/random.h"
#include "support/time.h"

namespace support {

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension(uuid_v4() + ".tmp");
  return tmp;
}

Status write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  const std::filesystem::path tmp = temporary_sibling(path);
  auto error = [&](const char* what) {
    int e = errno;
    return fail(std::string(what) + " " + tmp.string() + ": " + std::strerror(e));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return error("could not create");
  // The mode passed to open is filtered by the umask; make sure it is exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    auto r = error("could not set the mode of");
    ::close(fd);
    ::unlink(tmp.c_str());
    return r;
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto r = error("could not write");
      ::close(fd);
      ::unlink(tmp.c_str());
      return r;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto r = error("could not sync");
    ::close(fd);
    ::unlink(tmp.c_str());
    return r;
  }
  if (::close(fd) != 0) {
    auto r = error("could not close");
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("could not replace " + path.string() + ": " + std::strerror(e));
  }
  // Make the rename itself durable.
  int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

bool uuid_shaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The stem of a temporary sibling's name ("<stem>.<uuid>.tmp"), or none for any other name.
std::optional<std::string_view> temporary_stem(std::string_view name) {
  if (!name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_suffix(kTemporarySuffix.size());
  if (name.size() < 38 || name[name.size() - 37] != '.' || !uuid_shaped(name.substr(name.size() - 36)))
    return std::nullopt;
  return name.substr(0, name.size() - 37);
}

bool regular_file_here(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == std::filesystem::file_type::regular && !ec;
}

}  // namespace

bool is_temporary_sibling_name(std::string_view name, std::string_view stem) {
  auto found = temporary_stem(name);
  return found && *found == stem;
}

std::size_t remove_stale_temporaries_in(const std::filesystem::path& folder,
                                        const std::function<bool(std::string_view stem)>& owns) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto stem = temporary_stem(name);
    if (!stem || !owns(*stem) || !regular_file_here(*it)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string stem = path.stem().string();
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  return remove_stale_temporaries_in(folder, [&](std::string_view s) { return s == stem; });
}

Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  return write_private_file(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string system_text(int e) { return std::generic_category().message(e); }

FileError system_error(const std::filesystem::path& path, const char* what, int e) {
  const bool missing = e == ENOENT || e == ENOTDIR;
  return FileError{missing, system_text(e), std::string(what) + " " + path.string() + ": " + system_text(e)};
}

FileError unusable(const std::filesystem::path& path, std::string reason) {
  std::string message = "could not read " + path.string() + ": " + reason;
  return FileError{false, std::move(reason), std::move(message)};
}

// A directory reads as the system reads one ("Is a directory"); anything else that is not a
// regular file is named as such.
std::string not_regular(mode_t mode) { return S_ISDIR(mode) ? system_text(EISDIR) : "not a regular file"; }

template <class Bytes>
FileResult<Bytes> read_regular(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const auto too_large = [&] { return unusable(path, "larger than " + std::to_string(max_bytes) + " bytes"); };
  // Looked at before it is opened: opening a FIFO or a device can itself affect whoever uses it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error(path, "could not open", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(unusable(path, not_regular(st.st_mode)));
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected(system_error(path, "could not open", errno));
  // What was opened decides: the name may have been given to something else meanwhile.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(system_error(path, "could not read", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(unusable(path, not_regular(st.st_mode)));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(too_large());
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(path, "could not read", errno));
    if (n == 0) break;
    if (static_cast<std::uintmax_t>(n) > max_bytes - bytes.size()) return std::unexpected(too_large());  // it grew
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

}  // namespace

FileResult<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  return read_regular<std::string>(path, max_bytes);
}

FileResult<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  return read_regular<std::vector<std::uint8_t>>(path, max_bytes);
}

Status write_file(const std::filesystem::path& path, std::string_view text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(not_regular(st.st_mode));
  Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666)};
  if (file.fd < 0) return fail(system_text(errno));
  if (::fstat(file.fd, &st) != 0) return fail(system_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(st.st_mode));
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(file.fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    off += static_cast<std::size_t>(n);
  }
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return fail(system_text(errno));
  return {};
}

Result<std::filesystem::path> set_aside_file(const std::filesystem::path& path) {
  auto target = path;
  target += ".unreadable-";
  target += file_timestamp(system_now());
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    target += "-";
    target += random_hex(4);
  }
  std::filesystem::rename(path, target, ec);
  if (ec) return fail(ec.message());
  if (!std::filesystem::is_regular_file(std::filesystem::status(target, ec))) return target;
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return target;
}

}  // namespace support
