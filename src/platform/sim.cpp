#include "platform/sim.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "support/json.h"
#include "support/log.h"
#include "support/private_file.h"

namespace platform {
namespace {
struct Failure {
  std::string sentence;
  unsigned remaining;  // 0 = until cleared
  unsigned after = 0;  // calls that pass before it fires
};

struct Sim {
  std::mutex mutex;
  bool loaded = false;
  // Read without the lock by sim_failure: most calls of the simulated Mac find no failure set,
  // and they come for every input event. Both are written under the lock.
  std::atomic<bool> ready{false};
  std::atomic<std::size_t> failure_count{0};
  unsigned generation = 0;
  nlohmann::json state = nlohmann::json::object();
  std::map<std::string, Failure, std::less<>> failures;
  std::uint64_t versions = 0;        // the last version handed out
  std::uint64_t whole_version = 0;   // when the whole state was last loaded or replaced
  std::map<std::string, std::uint64_t, std::less<>> key_versions;

  void failures_changed_locked() { failure_count.store(failures.size(), std::memory_order_release); }

  void load_locked() {
    if (loaded) return;
    loaded = true;
    read_state_file_locked();
    // Only now may a call skip the lock: the file's failures are in place.
    ready.store(true, std::memory_order_release);
  }

  void read_state_file_locked() {
    whole_version = ++versions;
    const char* path = std::getenv("ORBALUNE_SIM_STATE");
    if (!path || !*path) return;
    auto text = support::read_file(path);
    if (!text) {
      support::log_line("[orbalune-sim] ", "simulated state not loaded: " + support::escape(text.error().message));
      return;
    }
    auto parsed = support::parse_json_strict(*text);
    if (!parsed || !parsed->is_object()) {
      support::log_line("[orbalune-sim] ", "simulated state not loaded: not a JSON object");
      return;
    }
    state = std::move(*parsed);
    if (auto it = state.find("failures"); it != state.end() && it->is_object()) {
      for (auto& [api, sentence] : it->items())
        if (sentence.is_string()) failures[api] = Failure{sentence.get<std::string>(), 0};
      failures_changed_locked();
    }
  }
};

// Never destroyed: worker threads that live until the process ends may still read the
// simulated Mac while static objects are being destroyed at exit.
Sim& sim() {
  static Sim& s = *new Sim;
  return s;
}
}  // namespace

nlohmann::json sim_get(std::string_view key, nlohmann::json fallback) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.load_locked();
  auto it = s.state.find(key);
  if (it == s.state.end()) return fallback;
  return *it;
}

void sim_set(std::string_view key, nlohmann::json value) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.load_locked();
  s.state[std::string(key)] = std::move(value);
  s.key_versions[std::string(key)] = ++s.versions;
}

std::uint64_t sim_version(std::string_view key) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.load_locked();
  auto it = s.key_versions.find(key);
  return std::max(s.whole_version, it == s.key_versions.end() ? 0 : it->second);
}

void sim_reset(nlohmann::json state) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.loaded = true;
  ++s.generation;
  s.whole_version = ++s.versions;
  s.key_versions.clear();
  s.state = state.is_object() ? std::move(state) : nlohmann::json::object();
  s.failures.clear();
  s.failures_changed_locked();
  s.ready.store(true, std::memory_order_release);
}

unsigned sim_generation() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  return s.generation;
}

void sim_fail(std::string_view api, std::string sentence, unsigned times, unsigned after) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.load_locked();
  s.failures[std::string(api)] = Failure{std::move(sentence), times, after};
  s.failures_changed_locked();
}

void sim_clear_failures() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.failures.clear();
  s.failures_changed_locked();
}

std::optional<std::string> sim_failure(std::string_view api) {
  auto& s = sim();
  if (s.ready.load(std::memory_order_acquire) && s.failure_count.load(std::memory_order_acquire) == 0)
    return std::nullopt;
  std::lock_guard lock(s.mutex);
  s.load_locked();
  auto it = s.failures.find(api);
  if (it == s.failures.end()) return std::nullopt;
  if (it->second.after > 0) {
    --it->second.after;
    return std::nullopt;
  }
  std::string sentence = it->second.sentence;
  if (it->second.remaining > 0 && --it->second.remaining == 0) {
    s.failures.erase(it);
    s.failures_changed_locked();
  }
  return sentence;
}

}  // namespace platform
