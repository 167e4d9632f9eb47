// The table of second-screen sessions of one manager, one per device token.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "virtual_display/display_manager.h"
#include "virtual_display/virtual_display.h"

namespace virtual_display {
namespace {

using video_streamer::round_clamped;

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}


class DisplaySessions final : public VirtualDisplaySessionManager {
 public:
  void set_frame_broadcaster(std::shared_ptr<const FrameBroadcaster> broadcaster) override {
    std::lock_guard lock(broadcaster_mutex_);
    broadcaster_ = std::move(broadcaster);
  }

  std::size_t active_count() const override {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

  support::Result<VirtualDisplayStateJson> start_session(std::string_view token,
                                                         const VirtualDisplayConfig& given) override {
    if (trim_blanks(token).empty()) return support::fail("Second screen session requires a USB device token");
    // Held through the whole start, so that starts, stops and lookups wait for it.
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(token); it != sessions_.end()) {
      auto old = std::move(it->second);
      sessions_.erase(it);
      old->stop();
    }
    if (sessions_.size() >= kMaxDisplays)
      return support::fail("Orbalune supports up to " + std::to_string(kMaxDisplays) + " simultaneous USB displays");
    VirtualDisplayConfig config = given;
    if (!config.origin_x || !config.origin_y) {
      const double scale = config.scale_factor > 0 ? config.scale_factor : 1;
      const std::uint32_t w = config.logical_width ? *config.logical_width : round_clamped<std::uint32_t>(config.width / scale);
      const std::uint32_t h = config.logical_height ? *config.logical_height : round_clamped<std::uint32_t>(config.height / scale);
      std::vector<Placement> placements;
      for (const auto& [t, manager] : sessions_) {
        const DisplayState s = manager->state();
        placements.push_back({s.is_active, s.display_mode, s.origin_x, s.origin_y, s.logical_width, s.logical_height,
                              manager->extended_origin()});
      }
      const auto [x, y] = next_automatic_origin(placements, w, h);
      if (!config.origin_x) config.origin_x = x;
      if (!config.origin_y) config.origin_y = y;
    }
    auto manager = std::make_shared<VirtualDisplayManager>();
    {
      std::lock_guard b(broadcaster_mutex_);
      if (broadcaster_) {
        manager->set_frame_broadcaster(std::make_shared<const std::function<void(std::vector<std::uint8_t>)>>(
            [send = broadcaster_, owner = std::string(token)](std::vector<std::uint8_t> packet) {
              (*send)(owner, std::move(packet));
            }));
      }
    }
    if (auto started = manager->start(config); !started) return support::fail(started.error());
    auto state = to_json(manager->state());
    sessions_.emplace(std::string(token), std::move(manager));
    return state;
  }

  std::optional<VirtualDisplayStateJson> stop_session(std::string_view token) override {
    std::shared_ptr<VirtualDisplayManager> manager = take(token);
    if (!manager) return std::nullopt;
    manager->stop();
    return to_json(manager->state());
  }

  std::optional<VirtualDisplayStateJson> state_for(std::string_view token) const override {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    return to_json(it->second->state());
  }

  bool set_display_origin(std::string_view token, std::int32_t x, std::int32_t y) override {
    auto manager = find(token);
    if (!manager) return false;
    manager->set_display_origin(x, y);
    return true;
  }

  void handle_scroll(std::string_view token, double dx, double dy) override {
    if (auto manager = find(token)) manager->handle_scroll(dx, dy);
  }

  void handle_touch_event_ordered(std::string_view token, std::string_view action, double x, double y, double pressure,
                                  std::optional<std::string> button, std::optional<std::uint64_t> sequence) override {
    if (auto manager = find(token)) (void)manager->handle_touch_event_ordered(action, x, y, pressure, button, sequence);
  }

  support::Result<VirtualDisplayStateJson> set_display_mode(std::string_view token, std::string_view mode) override {
    auto manager = find(token);
    if (!manager) return support::fail("Second Screen session is no longer active");
    auto changed = manager->set_display_mode(mode);
    if (!changed) return support::fail(changed.error());
    return to_json(*changed);
  }

  std::vector<std::pair<std::string, VirtualDisplayStateJson>> states() const override {
    std::vector<std::pair<std::string, DisplayState>> raw;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [token, manager] : sessions_) raw.emplace_back(token, manager->state());
    }
    std::sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) {
      return std::tie(a.second.origin_x, a.second.origin_y, a.first) <
             std::tie(b.second.origin_x, b.second.origin_y, b.first);
    });
    std::vector<std::pair<std::string, VirtualDisplayStateJson>> out;
    for (auto& [token, state] : raw) out.emplace_back(std::move(token), to_json(state));
    return out;
  }

  void stop_all() override {
    std::map<std::string, std::shared_ptr<VirtualDisplayManager>, std::less<>> removed;
    {
      std::lock_guard lock(mutex_);
      removed.swap(sessions_);
    }
    for (auto& [token, manager] : removed) manager->stop();
  }

  ~DisplaySessions() override { stop_all(); }

 private:
  std::shared_ptr<VirtualDisplayManager> find(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    return it == sessions_.end() ? nullptr : it->second;
  }
  std::shared_ptr<VirtualDisplayManager> take(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return nullptr;
    auto manager = std::move(it->second);
    sessions_.erase(it);
    return manager;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<VirtualDisplayManager>, std::less<>> sessions_;
  std::mutex broadcaster_mutex_;
  std::shared_ptr<const FrameBroadcaster> broadcaster_;
};

}  // namespace

std::pair<std::int32_t, std::int32_t> next_automatic_origin(const std::vector<Placement>& sessions, std::uint32_t width,
                                                            std::uint32_t height) {
  struct Candidate {
    std::int64_t bottom, y, x;
    std::uint32_t logical_width;
  };
  std::optional<Candidate> chosen;
  for (const auto& s : sessions) {
    if (!s.active || s.display_mode != "extended") continue;
    const auto [x, y] = s.extended.value_or(std::pair{s.origin_x, s.origin_y});
    const Candidate c{clamp_i32(static_cast<std::int64_t>(y) + s.logical_height), y, x, s.logical_width};
    if (!chosen || std::tie(c.bottom, c.y, c.x) > std::tie(chosen->bottom, chosen->y, chosen->x)) chosen = c;
  }
  if (!chosen) return calculate_arrangement_origin("below", width, height);
  const std::int64_t offset = (static_cast<std::int64_t>(chosen->logical_width) - static_cast<std::int64_t>(width)) / 2;
  return {clamp_i32(chosen->x + offset), static_cast<std::int32_t>(chosen->bottom)};
}

std::pair<std::int32_t, std::int32_t> calculate_arrangement_origin(std::string_view side, std::uint32_t width,
                                                                   std::uint32_t height) {
  platform::cg::Rect main;
  if (auto b = platform::cg::display_bounds(platform::cg::main_display_id())) main = *b;
  const std::int64_t x = truncated_coordinate(main.x), y = truncated_coordinate(main.y);
  const std::int64_t w = truncated_coordinate(main.width), h = truncated_coordinate(main.height);
  const std::int64_t dw = width, dh = height;
  if (side == "right") return {clamp_i32(x + w), clamp_i32(y + (h - dh) / 2)};
  if (side == "left") return {clamp_i32(x - dw), clamp_i32(y + (h - dh) / 2)};
  if (side == "above") return {clamp_i32(x + (w - dw) / 2), clamp_i32(y - dh)};
  return {clamp_i32(x + (w - dw) / 2), clamp_i32(y + h)};
}

VirtualDisplaySessionManagerHandle make_session_manager() { return std::make_shared<DisplaySessions>(); }

}  // namespace virtual_display
