#include "support/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/clock.h"
#include "support/random.h"
#include "support/time.h"

namespace support {

Status write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  std::filesystem::path tmp = path;
  tmp.replace_extension(uuid_v4() + ".tmp");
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

Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  return write_private_file(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("could not read " + path.string());
  return ss.str();
}

std::optional<std::vector<std::uint8_t>> read_small_regular_file(const std::filesystem::path& path,
                                                                std::uintmax_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (bytes.size() > max_bytes) return std::nullopt;  // grew while being read
  }
  return bytes;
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
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return target;
}

}  // namespace support
