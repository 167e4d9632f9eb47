#include "support/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "support/clock.h"

namespace support {
namespace {
std::mutex sink_mutex;
LogSink& sink() {
  static LogSink s;
  return s;
}

bool valid_utf8_at(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { len = 1; return true; }
  int n = 0;
  unsigned min = 0;
  if ((c & 0xE0) == 0xC0) { n = 1; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 2; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 3; min = 0x10000; }
  else return false;
  unsigned cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size()) return false;
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  // U+2028/U+2029 and C1 controls end lines in some viewers.
  if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x80 && cp <= 0x9F)) return false;
  len = static_cast<size_t>(n) + 1;
  return true;
}
}  // namespace

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

void log_line(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 1);
  line.append(tag).append(message);
  {
    std::lock_guard lock(sink_mutex);
    if (sink()) {
      sink()(line);
      return;
    }
  }
  line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

LogLimiter::LogLimiter(std::chrono::steady_clock::duration interval) : interval_(interval) {}

LogLimiter::~LogLimiter() {
  for (const auto& [kind, state] : kinds_)
    if (state.held_back > 0) log_line(state.tag, kind + ": " + std::to_string(state.held_back) + " more held back");
}

void LogLimiter::log(std::string_view kind, std::string_view tag, std::string_view message) {
  const auto now = steady_now();
  std::uint64_t held_back = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      it = kinds_.emplace(std::string(kind), Kind{now, 0, std::string(tag)}).first;
    } else if (now - it->second.last_written < interval_) {
      ++it->second.held_back;
      return;
    } else {
      held_back = std::exchange(it->second.held_back, 0);
      it->second.last_written = now;
      it->second.tag = std::string(tag);
    }
  }
  if (held_back == 0) {
    log_line(tag, message);
    return;
  }
  std::string line(message);
  line += " (" + std::to_string(held_back) + " more like this held back)";
  log_line(tag, line);
}

std::string escape(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      default: break;
    }
    size_t len = 0;
    if (c >= 0x20 && c != 0x7F && valid_utf8_at(s, i, len)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      ++i;
    }
  }
  return out;
}

std::string redact(std::string_view secret) {
  if (secret.size() < 12) return "[redacted]";
  return escape(secret.substr(0, 6)) + "…";
}

}  // namespace support
