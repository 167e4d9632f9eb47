// One-line diagnostics on stderr, each starting with the module's bracketed tag
// ("[brisquell] ", "[orbalune-usb] ", ...). Text that came from outside goes through
// escape() so it cannot break or forge a line; secrets go through redact().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace support {

// Writes `tag` followed by `message` and a newline to stderr as one write. The tag is
// written as given (it carries its own brackets and trailing space).
void log_line(std::string_view tag, std::string_view message);

// Escapes text that came from outside: control characters, backslash and bytes that are
// not valid UTF-8 become visible escapes (\n, \t, \\, \xNN), so the result is one line.
std::string escape(std::string_view outside);

// A secret (token, PIN, key) shortened so it is never logged whole: the first 6 characters
// and an ellipsis; short values are replaced entirely.
std::string redact(std::string_view secret);

// Keeps a line that can repeat as fast as messages arrive (a device sending one bad message
// after another) from flooding the log: of each kind, at most one line per interval (a
// second) is written; the lines held back meanwhile are counted, and the next line of that
// kind written says how many, as " (N more like this held back)". What is still held back when
// the limiter goes is written then, as "<kind>: N more held back". A kind is the caller's fixed
// text for the line ("gamepad.state failed"), never outside text. Each owner (a feature, a
// listener) keeps its own; safe from any thread. Time is the process clock's steady time.
class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::steady_clock::duration interval = std::chrono::seconds(1));
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;
  ~LogLimiter();

  // log_line(tag, message), unless a line of `kind` was written less than the interval ago.
  void log(std::string_view kind, std::string_view tag, std::string_view message);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point last_written;
    std::uint64_t held_back = 0;
    std::string tag;
  };
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

// Tests capture log lines through a sink; while one is set nothing goes to stderr.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace support
