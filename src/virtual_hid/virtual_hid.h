// The desktop side of the virtual HID helper `keelhid`: finding it, starting it in a mode
// with its "ready" handshake, and writing one compact JSON command per line to its standard
// input. The keyboard-mode helper belongs to the keyboard feature, which shares it behind one
// lock and starts it on first use and again after failures; the pointer-mode helper belongs to
// the trackpad worker and the game-controller helper to the game controller.
//
// Nothing here reports in words: operations answer a boolean or a count and the callers pick
// their fallback. Writes never block: the helper's input pipe is non-blocking and a line that
// cannot be written within 20 ms counts as not written. Helper processes are always reaped, by
// whoever lets go of them (a helper that does not end within its grace is killed).
#pragma once

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace virtual_hid {

inline constexpr std::string_view kHelperEnv = "BRISQUELL_ZUZARED_HELPER";
inline constexpr std::chrono::milliseconds kHandshakeLimit{2000};
inline constexpr std::chrono::milliseconds kWriteLimit{20};
// How long a discarded or timed-out helper may take to end by itself before it is killed.
inline constexpr std::chrono::milliseconds kExitGrace{1000};

// Where the helper executable is: the file named by BRISQUELL_ZUZARED_HELPER when that is a
// regular file, else the first regular file among "../Helpers/Orbalune HID Helper.app/
// Contents/MacOS/keelhid", "keelhid", "../Helpers/keelhid" and "../Resources/keelhid" next to
// the running executable; none otherwise.
std::optional<std::filesystem::path> helper_path();
// The same search with the variable's value and the executable's folder given.
std::optional<std::filesystem::path> find_helper(const char* env_value,
                                                 const std::optional<std::filesystem::path>& exe_dir);

struct StartOptions {
  std::chrono::milliseconds handshake_limit = kHandshakeLimit;
  std::chrono::milliseconds write_limit = kWriteLimit;
  std::chrono::milliseconds exit_grace = kExitGrace;
  // A helper that says nothing within the handshake limit is killed and reaped at once
  // instead of being left to end at the end of its input.
  bool kill_when_silent = false;
};

// Why a start failed, for owners that report it in words.
struct StartError {
  enum class Kind {
    spawn_failed,  // it could not be started; `detail` is the system's error text
    no_input_pipe,
    no_status_pipe,
    read_failed,  // its output could not be read; `detail` is the system's error text
    not_ready,    // its first line was something else, or it ended first (it was killed)
    silent,       // no line within the handshake limit
  };
  Kind kind;
  std::string detail;
};

// Where command lines go: a started helper, or a stand-in in tests.
class HelperLink {
 public:
  virtual ~HelperLink() = default;
  // Writes the command as one compact JSON line; true when the whole line was written.
  virtual bool send_json(const nlohmann::json& command);
  // The same for a line already serialised (without its line feed).
  virtual bool send_line(std::string_view compact_json) = 0;
  // True while the helper runs, false once it has exited, none when that cannot be told.
  virtual std::optional<bool> running() = 0;
};

// One started helper. Only one thread writes to it at a time (the owner's).
class VirtualHidProcess final : public HelperLink {
 public:
  // Finds the helper and starts it with `mode` ("--keyboard", "--gamepad"; none for the
  // pointer). Answers none when there is no helper, it cannot be started, its first line is
  // not "ready" (it is then killed) or it says nothing within 2 seconds (its input is closed
  // so it ends by itself; it is killed if it has not after a short grace).
  static std::unique_ptr<VirtualHidProcess> start(std::optional<std::string_view> mode);
  static std::unique_ptr<VirtualHidProcess> start_program(const std::filesystem::path& program,
                                                          std::optional<std::string_view> mode,
                                                          const StartOptions& options = {});
  // The same, saying why a start failed.
  static std::expected<std::unique_ptr<VirtualHidProcess>, StartError> launch(const std::filesystem::path& program,
                                                                             std::optional<std::string_view> mode,
                                                                             const StartOptions& options = {});

  VirtualHidProcess(const VirtualHidProcess&) = delete;
  VirtualHidProcess& operator=(const VirtualHidProcess&) = delete;
  // Closes the helper's input so it ends by itself, and reaps it: a helper still running waits
  // out its grace (it normally ends at once at the end of its input) and is killed after it.
  ~VirtualHidProcess() override;

  // False when the helper has exited, the pipe is broken, or the line could not be written
  // within the write limit. After a write that timed out, later writes try once without
  // waiting until one succeeds, so a stalled helper costs its writer 20 ms once, not per line.
  bool send_line(std::string_view compact_json) override;
  std::optional<bool> running() override;
  // Why the last failed send_line failed, in the system's words ("Broken pipe", ...).
  const std::string& last_error() const { return last_error_; }

  pid_t pid() const { return pid_; }

 private:
  VirtualHidProcess(pid_t pid, int stdin_fd, const StartOptions& options);

  pid_t pid_;
  int stdin_fd_;
  StartOptions options_;
  bool reaped_ = false;
  bool stalled_ = false;  // the last write ran out of time
  bool torn_ = false;     // a line was cut short; the stream can no longer be trusted
  std::string buffer_;
  std::string last_error_;
};

// The keyboard-mode helper, started on first use and restarted after failures: no start is
// tried before `next_retry`; a failed start puts it 10 seconds ahead, a failed write (the
// helper is then discarded) 2 seconds ahead.
class KeyboardClient {
 public:
  using Starter = std::function<std::unique_ptr<HelperLink>()>;
  static constexpr std::chrono::seconds kStartRetry{10};
  static constexpr std::chrono::seconds kWriteRetry{2};

  // `starter` defaults to starting the helper with "--keyboard".
  explicit KeyboardClient(Starter starter = {});

  // Writes the command, starting the helper as needed; false when it was not written (the
  // command is then dropped, never repeated).
  bool send(const nlohmann::json& command);
  // The same for a line already serialised (without its line feed).
  bool send_line(std::string_view line);

  // The keyboard operations. The caller provides exclusive access (SharedKeyboardClient holds
  // its lock).
  bool send_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys);
  bool tap_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys);
  bool tap_consumer_usage(std::uint16_t usage);
  std::size_t tap_keyboard_sequence(std::span<const std::pair<std::uint8_t, std::uint8_t>> taps);
  bool ready_without_input();

  bool has_process() const { return static_cast<bool>(process_); }
  std::chrono::steady_clock::time_point next_retry() const { return next_retry_; }

 private:
  Starter starter_;
  std::chrono::steady_clock::time_point next_retry_;
  std::unique_ptr<HelperLink> process_;
};

// A keyboard client behind one lock, for owners whose threads share one helper (the remote
// keyboard's worker, the system keys, the deck's hotkeys). Each operation holds the lock for
// its whole duration. Modifier bits: 1 control, 2 shift, 4 option, 8 command.
class SharedKeyboardClient {
 public:
  explicit SharedKeyboardClient(KeyboardClient::Starter starter = {}) : client_(std::move(starter)) {}
  SharedKeyboardClient(const SharedKeyboardClient&) = delete;
  SharedKeyboardClient& operator=(const SharedKeyboardClient&) = delete;

  bool send_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys);
  bool tap_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys);
  bool tap_consumer_usage(std::uint16_t usage);
  // Each tap is (modifier byte, key usage): pressed, then everything released. Answers how
  // many taps were delivered completely, stopping at the first that was not.
  std::size_t tap_keyboard_sequence(std::span<const std::pair<std::uint8_t, std::uint8_t>> taps);
  // Whether the keyboard-mode helper is running; starts nothing, writes nothing.
  bool ready_without_input();

 private:
  std::mutex mutex_;
  KeyboardClient client_;
};

// Ignores SIGPIPE for the whole process (a write to a helper that has gone must fail with an
// error, not end the desktop). Idempotent; the helper start calls it too.
void ignore_sigpipe();

}  // namespace virtual_hid
