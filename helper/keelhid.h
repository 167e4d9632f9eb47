// keelhid, the virtual HID helper: presents one virtual pointer, keyboard or game controller
// and turns the JSON command lines on its standard input into that device's reports.
//
//   keelhid                 pointer
//   keelhid --keyboard      keyboard with consumer controls
//   keelhid --gamepad       game controller (wins over --keyboard)
//
// Once the device exists it writes "ready" to standard output and nothing else ever. A line
// that does not decode, or whose report the device refuses, gives one diagnostic line on
// standard error (the mode's prefix and a description) and the loop goes on. Exit status 0 at
// the end of input, 2 when the device cannot be created (with the mode's creation-failure
// line and no "ready").
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "helper/command.h"
#include "helper/devices.h"
#include "helper/hid_device.h"
#include "support/result.h"

namespace keelhid {

// The process's three standard streams (tests pass pipes).
struct Streams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// A command line longer than this is refused with a failure line and skipped up to its line
// break, so a writer that never ends its line cannot exhaust the helper's memory.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// Exact matches anywhere in the argument list (the program's own path included).
Mode mode_from_arguments(std::span<const std::string> arguments);

// The virtual device service from macOS 15.0 on, the user-space device before. A version that
// cannot be read or parsed selects the user-space device, which every supported system has.
Layer layer_for_system_version(const support::Result<std::string>& version);

// The line written to standard error when the system refuses to create the device.
std::string_view creation_failure_line(Layer layer, Mode mode);
// The prefix of a command failure line on standard error (its trailing blank included).
std::string_view failure_prefix(Layer layer, Mode mode);

// Reads standard input line by line ("\n" or "\r\n"; a last line without a break counts).
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes) : fd_(fd), max_(max_line) {}
  enum class Next { Line, TooLong, End };
  // Line: `line` holds the next line without its break. TooLong: a line longer than the
  // limit was skipped. End: end of input (or a read error).
  Next next(std::string& line);

 private:
  bool fill();
  int fd_;
  std::size_t max_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

// The command loop: every line is decoded and applied in order; failures become one line on
// `err` made of `prefix` and the escaped description. Returns at the end of input.
void serve_commands(const Streams& io, std::string_view prefix, CommandTarget& target);

// Start-up from the device's creation on, for one layer: create, activate (virtual device
// service only), announce "ready", serve, release. Returns the exit status.
int run(std::span<const std::string> arguments, Layer layer, HidDeviceSink& sink, const Streams& io);

// The user-space layer's entry points; each returns the exit status.
int run_legacy_mouse(HidDeviceSink& sink, const Streams& io);
int run_legacy_keyboard(HidDeviceSink& sink, const Streams& io);
int run_legacy_gamepad(HidDeviceSink& sink, const Streams& io);

// The executable: picks the layer from the (simulated) system version and the device sink
// (/dev/uhid when it opens, else the simulated Mac's recording sink; the simulated state key
// "uhidPath" names another node), then runs.
int process_main(int argc, char** argv);

}  // namespace keelhid
