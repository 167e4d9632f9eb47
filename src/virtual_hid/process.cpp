#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "support/json.h"
#include "virtual_hid/virtual_hid.h"

extern char** environ;

namespace virtual_hid {
namespace {

using RealClock = std::chrono::steady_clock;

bool names_regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits up to `grace` for the process to end by itself, then kills it; reaps it either way.
void reap_blocking(pid_t pid, std::chrono::milliseconds grace) {
  auto deadline = RealClock::now() + grace;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;  // reaped, or not ours to reap
    if (RealClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

enum class Handshake { Ready, Refused, Silent };

// Reads the helper's first line, up to 8,192 bytes, within `limit`. The line counts when it
// is "ready" once surrounding white space is removed.
Handshake read_handshake(int fd, std::chrono::milliseconds limit, std::string& read_error) {
  constexpr std::size_t kMaxLine = 8192;
  std::string line;
  std::array<char, 8192> buf;
  auto deadline = RealClock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RealClock::now());
    if (left.count() <= 0) return Handshake::Silent;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = std::strerror(errno);
      return Handshake::Refused;
    }
    if (n == 0) continue;  // the deadline test above ends the wait
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      read_error = std::strerror(errno);
      return Handshake::Refused;
    }
    if (got == 0) break;  // end of output: judge what came
    std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
    auto nl = chunk.find('\n');
    line.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (nl != std::string_view::npos) break;
    if (line.size() > kMaxLine) return Handshake::Refused;
  }
  if (line.empty()) return Handshake::Refused;
  return trim(line) == "ready" ? Handshake::Ready : Handshake::Refused;
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::filesystem::path> find_helper(const char* env_value,
                                                 const std::optional<std::filesystem::path>& exe_dir) {
  if (env_value && *env_value) {
    std::filesystem::path p(env_value);
    if (names_regular_file(p)) return p;
  }
  if (!exe_dir) return std::nullopt;
  static const char* const candidates[] = {
      "../Helpers/Orbalune HID Helper.app/Contents/MacOS/keelhid",
      "keelhid",
      "../Helpers/keelhid",
      "../Resources/keelhid",
  };
  for (const char* c : candidates) {
    auto p = *exe_dir / c;
    if (names_regular_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> helper_path() {
  return find_helper(std::getenv(std::string(kHelperEnv).c_str()), executable_dir());
}

VirtualHidProcess::VirtualHidProcess(pid_t pid, int stdin_fd, const StartOptions& options)
    : pid_(pid), stdin_fd_(stdin_fd), options_(options) {
  buffer_.reserve(256);
}

std::unique_ptr<VirtualHidProcess> VirtualHidProcess::start(std::optional<std::string_view> mode) {
  auto path = helper_path();
  if (!path) return nullptr;
  return start_program(*path, mode);
}

std::unique_ptr<VirtualHidProcess> VirtualHidProcess::start_program(const std::filesystem::path& program,
                                                                    std::optional<std::string_view> mode,
                                                                    const StartOptions& options) {
  auto started = launch(program, mode, options);
  return started ? std::move(*started) : nullptr;
}

std::expected<std::unique_ptr<VirtualHidProcess>, StartError> VirtualHidProcess::launch(
    const std::filesystem::path& program, std::optional<std::string_view> mode, const StartOptions& options) {
  using Kind = StartError::Kind;
  auto failed = [](Kind kind, std::string detail = {}) { return std::unexpected(StartError{kind, std::move(detail)}); };
  ignore_sigpipe();
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return failed(Kind::no_input_pipe, std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(in[0]);
    close_fd(in[1]);
    return failed(Kind::no_status_pipe, std::strerror(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The helper starts with default signal handling and nothing blocked, whatever this
  // process ignores (SIGPIPE) or the starting thread blocks.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program_text = program.string();
  std::string mode_text = mode ? std::string(*mode) : std::string();
  std::vector<char*> argv{program_text.data()};
  if (mode) argv.push_back(mode_text.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in[0]);
  close_fd(out[1]);
  if (rc != 0) {
    close_fd(in[1]);
    close_fd(out[0]);
    return failed(Kind::spawn_failed, std::strerror(rc));
  }

  std::string read_error;
  Handshake h = read_handshake(out[0], options.handshake_limit, read_error);
  close_fd(out[0]);  // the helper's output is never read again
  switch (h) {
    case Handshake::Ready: {
      int flags = ::fcntl(in[1], F_GETFL);
      if (flags < 0 || ::fcntl(in[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        int e = errno;
        close_fd(in[1]);
        kill_and_reap(pid);
        return failed(Kind::no_input_pipe, std::strerror(e));
      }
      return std::unique_ptr<VirtualHidProcess>(new VirtualHidProcess(pid, in[1], options));
    }
    case Handshake::Refused:
      close_fd(in[1]);
      kill_and_reap(pid);
      if (!read_error.empty()) return failed(Kind::read_failed, std::move(read_error));
      return failed(Kind::not_ready);
    case Handshake::Silent:
      close_fd(in[1]);  // end of input: the helper ends at its next read
      if (options.kill_when_silent)
        kill_and_reap(pid);
      else
        reap_blocking(pid, options.exit_grace);
      return failed(Kind::silent);
  }
  return failed(Kind::not_ready);
}

VirtualHidProcess::~VirtualHidProcess() {
  close_fd(stdin_fd_);
  if (!reaped_) reap_blocking(pid_, options_.exit_grace);
}

std::optional<bool> VirtualHidProcess::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  if (r == 0) return true;
  return std::nullopt;
}

bool HelperLink::send_json(const nlohmann::json& command) { return send_line(support::dump_compact(command)); }

bool VirtualHidProcess::send_line(std::string_view compact_json) {
  if (stdin_fd_ < 0 || torn_) {
    last_error_ = "the helper's input is unusable after a line was cut short";
    return false;
  }
  if (running() == false) {  // an unanswerable question lets the write go ahead
    last_error_ = "the helper has exited";
    return false;
  }

  buffer_.assign(compact_json);
  buffer_.push_back('\n');
  // Lines up to PIPE_BUF go in one write, which a non-blocking pipe takes whole or not at all.
  const bool atomic = buffer_.size() <= PIPE_BUF;
  auto deadline = RealClock::now() + (stalled_ ? std::chrono::milliseconds(0) : options_.write_limit);
  std::size_t off = 0;
  last_error_.clear();
  while (off < buffer_.size()) {
    ssize_t n = ::write(stdin_fd_, buffer_.data() + off, buffer_.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      last_error_ = std::strerror(errno);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - RealClock::now());
    if (left.count() <= 0) {
      last_error_ = "the line was not taken within " + std::to_string(options_.write_limit.count()) + " ms";
      break;
    }
    pollfd p{stdin_fd_, POLLOUT, 0};
    int ms = static_cast<int>((left.count() + 999) / 1000);
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) break;
  }
  if (off == buffer_.size()) {
    stalled_ = false;
    return true;
  }
  if (off > 0 && !atomic) torn_ = true;
  if (last_error_.empty()) last_error_ = "the line was not written";
  stalled_ = true;
  return false;
}

}  // namespace virtual_hid
