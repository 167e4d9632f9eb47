// One-line diagnostics on stderr, each starting with the module's bracketed tag
// ("[brisquell] ", "[orbalune-usb] ", ...). Text that came from outside goes through
// escape() so it cannot break or forge a line; secrets go through redact().
#pragma once

#include <functional>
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

// Tests capture log lines through a sink; while one is set nothing goes to stderr.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace support
