#include "server/config.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "platform/system_info.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/private_file.h"
#include "support/random.h"
#include "support/time.h"

namespace server {
namespace {

constexpr std::string_view kTag = "[brisquell] ";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when there is none.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  unsigned cp, min;
  if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n >= s.size()) return 0;
  for (size_t k = 1; k <= n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n + 1;
}

// The environment variable's value with every trailing ".local" removed; none when it is unset
// or not valid UTF-8 text.
std::optional<std::string> name_from_env(const char* variable) {
  const char* v = std::getenv(variable);
  if (!v) return std::nullopt;
  std::string value = v;
  if (valid_utf8(value) != value) return std::nullopt;
  constexpr std::string_view suffix = ".local";
  while (value.size() >= suffix.size() && value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0)
    value.resize(value.size() - suffix.size());
  return value;
}

bool acceptable_desktop_id(std::string_view id) {
  if (id.size() <= 15) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::filesystem::path> config_dir() {
  if (const char* dir = std::getenv("ORBALUNE_CONFIG_DIR")) return std::filesystem::path(dir);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / "Library/Application Support/Brisquell";
  return std::nullopt;
}

std::string hostname() {
  if (auto name = platform::computer_name()) {
    std::string text = valid_utf8(*name);
    std::string_view trimmed = trim(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto n = name_from_env("COMPUTERNAME")) return *n;
  if (auto n = name_from_env("HOSTNAME")) return *n;
  return "Orbalune Desktop";
}

std::string desktop_name() { return hostname(); }

std::string iso_from_now(std::uint64_t seconds) {
  using namespace std::chrono;
  auto now_ms = duration_cast<milliseconds>(support::system_now().time_since_epoch()).count();
  std::uint64_t ms = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  // Stay far inside what a calendar time can hold; callers pass 0 or a few minutes.
  constexpr std::uint64_t kMaxMs = 253402300799999ULL;  // 9999-12-31T23:59:59.999Z
  std::uint64_t add = seconds > kMaxMs / 1000 ? kMaxMs : seconds * 1000;
  ms = ms > kMaxMs - add ? kMaxMs : ms + add;
  return support::format_timestamp(system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(ms))));
}

std::string desktop_id() {
  auto dir = config_dir();
  if (!dir) return support::uuid_v4_simple();
  auto path = *dir / kDesktopIdFile;
  if (auto stored = support::read_file(path)) {
    std::string_view id = trim(*stored);
    if (acceptable_desktop_id(id)) return std::string(id);
  }
  std::string id = support::uuid_v4_simple();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);  // failure shows in the write
  if (auto w = support::write_private_file(path, id); !w)
    support::log_line(kTag, "failed to persist desktop identity at " + support::escape(path.string()) + ": " +
                                support::escape(w.error()));
  return id;
}

}  // namespace server
