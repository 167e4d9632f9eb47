#include "platform/journal.h"

#include <cstdio>
#include <deque>
#include <cstdlib>
#include <mutex>

#include "support/json.h"

namespace platform {
namespace {
std::mutex mutex;
// The in-memory copy is for tests; it keeps the newest entries only, so a long run on the
// simulated platform does not grow without bound.
constexpr std::size_t kMaxEntries = 20000;
// Never destroyed: worker threads that live until the process ends may still journal while
// static objects are being destroyed at exit.
std::deque<nlohmann::json>& entries() {
  static std::deque<nlohmann::json>& e = *new std::deque<nlohmann::json>;
  return e;
}
std::FILE* journal_file() {
  static std::FILE* f = [] () -> std::FILE* {
    const char* path = std::getenv("ORBALUNE_PLATFORM_JOURNAL");
    if (!path || !*path) return nullptr;
    return std::fopen(path, "ae");
  }();
  return f;
}
}  // namespace

void journal(std::string_view api, nlohmann::json fields) {
  nlohmann::json entry = fields.is_object() ? std::move(fields) : nlohmann::json::object();
  entry["api"] = std::string(api);
  std::lock_guard lock(mutex);
  if (std::FILE* f = journal_file()) {
    std::string line = support::dump_compact(entry);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
  entries().push_back(std::move(entry));
  if (entries().size() > kMaxEntries) entries().pop_front();
}

std::vector<nlohmann::json> journal_entries() {
  std::lock_guard lock(mutex);
  return {entries().begin(), entries().end()};
}

std::vector<nlohmann::json> journal_entries(std::string_view api) {
  std::lock_guard lock(mutex);
  std::vector<nlohmann::json> out;
  for (const auto& e : entries())
    if (e.value("api", "") == api) out.push_back(e);
  return out;
}

void journal_clear() {
  std::lock_guard lock(mutex);
  entries().clear();
}

}  // namespace platform
