#include "platform/keymonitor.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::keymonitor {
namespace {

struct Monitor {
  std::vector<int> mask;
  Handler handler;
};

// The simulated application's monitors.
struct Monitors {
  std::mutex mutex;
  MonitorId next = 1;
  std::map<MonitorId, std::shared_ptr<const Monitor>> installed;
};

Monitors& monitors() {
  static Monitors m;
  return m;
}

}  // namespace

support::Result<MonitorId> install(std::vector<int> mask, Handler handler) {
  if (auto f = sim_failure("keymonitor.install")) return support::fail(*f);
  journal("keymonitor.install", {{"mask", mask}});
  auto& m = monitors();
  std::lock_guard l(m.mutex);
  const MonitorId id = m.next++;
  m.installed.emplace(id, std::make_shared<const Monitor>(Monitor{std::move(mask), std::move(handler)}));
  return id;
}

void remove(MonitorId id) {
  journal("keymonitor.remove");
  auto& m = monitors();
  std::shared_ptr<const Monitor> removed;  // released outside the lock
  std::lock_guard l(m.mutex);
  auto it = m.installed.find(id);
  if (it == m.installed.end()) return;
  removed = std::move(it->second);
  m.installed.erase(it);
}

Verdict deliver(const KeyEvent& event) {
  auto& m = monitors();
  std::vector<std::pair<MonitorId, std::shared_ptr<const Monitor>>> snapshot;
  {
    std::lock_guard l(m.mutex);
    snapshot.assign(m.installed.begin(), m.installed.end());
  }
  for (const auto& [id, monitor] : snapshot) {
    if (std::find(monitor->mask.begin(), monitor->mask.end(), event.type) == monitor->mask.end()) continue;
    {
      // A monitor removed by an earlier handler of this delivery no longer sees the event.
      std::lock_guard l(m.mutex);
      if (!m.installed.contains(id)) continue;
    }
    if (monitor->handler(event) == Verdict::swallow) return Verdict::swallow;
  }
  return Verdict::pass;
}

std::size_t installed_count() {
  auto& m = monitors();
  std::lock_guard l(m.mutex);
  return m.installed.size();
}

}  // namespace platform::keymonitor
