// The simulated Mac's virtual displays, display modes, display configuration, capture and
// cursor pictures.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/cg.h"
#include "platform/cg_sim.h"
#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::cg {
namespace {

constexpr DisplayId kPlaceholderId = 999;
constexpr DisplayId kFirstVirtualId = 100;

struct VirtualEntry {
  DisplayId id = 0;
  double x = 0;
  double y = 0;
  std::uint32_t max_wide = 0;
  std::uint32_t max_high = 0;
  std::vector<DisplayMode> modes;
  std::size_t current = 0;
};

// Never destroyed, like the simulated state: threads may ask it while the process ends.
struct Registry {
  std::mutex mutex;
  unsigned generation = 0;
  DisplayId next_id = kFirstVirtualId;
  std::vector<VirtualEntry> displays;           // in creation order
  std::map<DisplayId, DisplayId> mirrors;       // display -> the display it mirrors
  std::map<DisplayId, std::uint64_t> captures;  // captures made so far, per display

  // Forgets everything when the simulated state was reset.
  void refresh_locked() {
    const unsigned now = sim_generation();
    if (now == generation) return;
    generation = now;
    next_id = kFirstVirtualId;
    displays.clear();
    mirrors.clear();
    captures.clear();
  }
  VirtualEntry* find_locked(DisplayId id) {
    for (auto& d : displays)
      if (d.id == id) return &d;
    return nullptr;
  }
};

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

Rect bounds_of(const VirtualEntry& d) {
  if (d.modes.empty()) return Rect{d.x, d.y, 0, 0};
  const DisplayMode& m = d.modes[d.current];
  return Rect{d.x, d.y, static_cast<double>(m.width), static_cast<double>(m.height)};
}

double number_or(const nlohmann::json& o, const char* key, double fallback) {
  if (!o.is_object()) return fallback;
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : fallback;
}

std::uint32_t size_of(double v) {
  if (!(v > 0)) return 0;
  return v >= 65535 ? 65535u : static_cast<std::uint32_t>(v);
}

Point hot_spot_of(const nlohmann::json& o) {
  auto it = o.find("hotSpot");
  if (it == o.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
    return Point{};
  return Point{(*it)[0].get<double>(), (*it)[1].get<double>()};
}

// w x h pixels of one colour, rows of w x 4 bytes.
std::vector<std::uint8_t> filled(std::uint32_t w, std::uint32_t h, const nlohmann::json& o) {
  std::array<std::uint8_t, 4> bgra{0, 0, 0, 255};
  if (auto it = o.find("bgra"); it != o.end() && it->is_array() && it->size() == 4) {
    for (std::size_t i = 0; i < 4; ++i)
      if ((*it)[i].is_number()) bgra[i] = static_cast<std::uint8_t>(std::clamp((*it)[i].get<double>(), 0.0, 255.0));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) std::copy(bgra.begin(), bgra.end(), out.begin() + static_cast<std::ptrdiff_t>(i));
  return out;
}

struct Change {
  std::optional<DisplayId> mirror;
  std::optional<std::pair<std::int32_t, std::int32_t>> origin;
  std::optional<DisplayMode> mode;
};

}  // namespace

class DisplayConfiguration {
 public:
  std::map<DisplayId, Change> changes;
};

void ConfigurationDeleter::operator()(DisplayConfiguration* c) const { delete c; }

namespace detail {
std::vector<std::pair<DisplayId, Rect>> virtual_display_bounds() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.refresh_locked();
  std::vector<std::pair<DisplayId, Rect>> out;
  for (const auto& d : r.displays) out.emplace_back(d.id, bounds_of(d));
  return out;
}
}  // namespace detail

bool virtual_display_classes_available() {
  auto v = sim_get("virtualDisplayClasses");
  return !(v.is_boolean() && !v.get<bool>());
}

support::Result<std::unique_ptr<VirtualDisplay>> create_virtual_display(const VirtualDisplayDescriptor& d) {
  journal("cg.virtual_display_create", {{"name", d.name},
                                        {"maxPixelsWide", d.max_pixels_wide},
                                        {"maxPixelsHigh", d.max_pixels_high},
                                        {"widthMm", d.width_mm},
                                        {"heightMm", d.height_mm},
                                        {"productId", d.product_id},
                                        {"vendorId", d.vendor_id},
                                        {"serialNum", d.serial_num}});
  if (auto f = sim_failure("cg.virtual_display_create")) return support::fail(*f);
  if (d.max_pixels_wide > kMaxVirtualPixels || d.max_pixels_high > kMaxVirtualPixels)
    return support::fail("virtual display larger than the system allows");
  // Placed right of every display there is.
  double right = 0;
  for (const auto& [id, b] : detail::physical_display_bounds()) right = std::max(right, b.x + b.width);
  for (const auto& [id, b] : detail::virtual_display_bounds()) right = std::max(right, b.x + b.width);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.refresh_locked();
  DisplayId id = r.next_id;
  auto taken = [&](DisplayId candidate) {
    if (candidate == 0 || candidate == kPlaceholderId || r.find_locked(candidate)) return true;
    for (const auto& [pid, b] : detail::physical_display_bounds())
      if (pid == candidate) return true;
    return false;
  };
  while (taken(id)) ++id;
  r.next_id = id + 1;
  VirtualEntry entry;
  entry.id = id;
  entry.x = right;
  entry.max_wide = d.max_pixels_wide;
  entry.max_high = d.max_pixels_high;
  r.displays.push_back(entry);
  return std::make_unique<VirtualDisplay>(id);
}

VirtualDisplay::~VirtualDisplay() {
  journal("cg.virtual_display_release", {{"displayId", id_}});
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.refresh_locked();
  std::erase_if(r.displays, [&](const VirtualEntry& d) { return d.id == id_; });
  r.mirrors.erase(id_);
  r.captures.erase(id_);
}

bool VirtualDisplay::apply_settings(bool hidpi, const std::vector<VirtualModeRequest>& modes) {
  auto listed = nlohmann::json::array();
  for (const auto& m : modes) listed.push_back({m.width, m.height, m.refresh_rate});
  journal("cg.virtual_display_apply", {{"displayId", id_}, {"hiDPI", hidpi}, {"modes", listed}});
  if (sim_failure("cg.virtual_display_apply")) return false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.refresh_locked();
  VirtualEntry* d = r.find_locked(id_);
  if (!d) return false;
  std::vector<DisplayMode> out;
  for (const auto& m : modes) {
    if (m.width == 0 || m.height == 0) continue;
    out.push_back({m.width, m.height, m.width, m.height, m.refresh_rate});
    if (hidpi && 2ull * m.width <= d->max_wide && 2ull * m.height <= d->max_high)
      out.push_back({m.width, m.height, 2 * m.width, 2 * m.height, m.refresh_rate});
  }
  d->modes = std::move(out);
  d->current = 0;
  return true;
}

DisplayId VirtualDisplay::display_id() const {
  if (sim_failure("cg.virtual_display_id")) return kNullDisplay;
  return id_;
}

DisplayId main_display_id() {
  if (auto marked = detail::marked_main_display()) return *marked;
  auto physical = detail::physical_display_bounds();
  if (!physical.empty()) return physical.front().first;
  auto virtuals = detail::virtual_display_bounds();
  return virtuals.empty() ? kNullDisplay : virtuals.front().first;
}

std::optional<DisplayMode> display_current_mode(DisplayId id) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.refresh_locked();
    if (VirtualEntry* d = r.find_locked(id)) {
      if (d->modes.empty()) return std::nullopt;
      return d->modes[d->current];
    }
  }
  for (const auto& [pid, b] : detail::physical_display_bounds()) {
    if (pid != id) continue;
    const std::uint32_t w = size_of(b.width), h = size_of(b.height);
    return DisplayMode{w, h, w, h, 60};
  }
  return std::nullopt;
}

std::vector<DisplayMode> display_all_modes(DisplayId id) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.refresh_locked();
    if (VirtualEntry* d = r.find_locked(id)) return d->modes;
  }
  auto current = display_current_mode(id);
  return current ? std::vector<DisplayMode>{*current} : std::vector<DisplayMode>{};
}

std::int32_t begin_configuration(DisplayConfigurationRef& out) {
  journal("cg.begin_configuration", nlohmann::json::object());
  if (sim_failure("cg.begin_configuration")) return kErrorFailure;
  out.reset(new DisplayConfiguration);
  return 0;
}

std::int32_t configure_mirror(DisplayConfiguration& config, DisplayId display, DisplayId master) {
  journal("cg.configure_mirror", {{"displayId", display}, {"master", master}});
  if (sim_failure("cg.configure_mirror")) return kErrorFailure;
  config.changes[display].mirror = master;
  return 0;
}

std::int32_t configure_origin(DisplayConfiguration& config, DisplayId display, std::int32_t x, std::int32_t y) {
  journal("cg.configure_origin", {{"displayId", display}, {"x", x}, {"y", y}});
  if (sim_failure("cg.configure_origin")) return kErrorFailure;
  config.changes[display].origin = std::pair{x, y};
  return 0;
}

std::int32_t configure_mode(DisplayConfiguration& config, DisplayId display, const DisplayMode& mode) {
  journal("cg.configure_mode", {{"displayId", display},
                                {"width", mode.width},
                                {"height", mode.height},
                                {"pixelWidth", mode.pixel_width},
                                {"pixelHeight", mode.pixel_height}});
  if (sim_failure("cg.configure_mode")) return kErrorFailure;
  config.changes[display].mode = mode;
  return 0;
}

std::int32_t complete_configuration(DisplayConfigurationRef config) {
  journal("cg.complete_configuration", nlohmann::json::object());
  if (sim_failure("cg.complete_configuration")) return kErrorFailure;
  if (!config) return kErrorFailure;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.refresh_locked();
  for (const auto& [id, change] : config->changes) {
    if (change.mirror) {
      if (*change.mirror == kNullDisplay) r.mirrors.erase(id);
      else r.mirrors[id] = *change.mirror;
    }
    VirtualEntry* d = r.find_locked(id);
    if (!d) continue;  // the simulated physical displays keep their place and mode
    if (change.origin) {
      d->x = change.origin->first;
      d->y = change.origin->second;
    }
    if (change.mode) {
      for (std::size_t i = 0; i < d->modes.size(); ++i)
        if (d->modes[i] == *change.mode) d->current = i;
    }
  }
  return 0;
}

void cancel_configuration(DisplayConfigurationRef config) {
  journal("cg.cancel_configuration", nlohmann::json::object());
  config.reset();
}

DisplayId mirror_of(DisplayId id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.refresh_locked();
  auto it = r.mirrors.find(id);
  return it == r.mirrors.end() ? kNullDisplay : it->second;
}

std::optional<Image> display_create_image(DisplayId id) {
  if (sim_failure("cg.display_create_image")) return std::nullopt;
  if (id == kPlaceholderId || id == kNullDisplay) return std::nullopt;
  auto mode = display_current_mode(id);
  if (!mode) return std::nullopt;
  std::uint64_t n = 0;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.refresh_locked();
    n = r.captures[id]++;
  }
  std::uint32_t w = mode->pixel_width, h = mode->pixel_height;
  auto sizes = sim_get("captureSizes");
  if (sizes.is_array() && n < sizes.size()) {
    const auto& s = sizes[static_cast<std::size_t>(n)];
    if (s.is_array() && s.size() == 2 && s[0].is_number() && s[1].is_number()) {
      w = size_of(s[0].get<double>());
      h = size_of(s[1].get<double>());
    }
  }
  Image image;
  image.width = w;
  image.height = h;
  image.bytes_per_row = (static_cast<std::size_t>(w) * 4 + 63) / 64 * 64;
  image.data.assign(image.bytes_per_row * h, 0);
  const auto red = static_cast<std::uint8_t>((8 * n) % 256);
  // One row of blue ramp, reused; green is constant along a row.
  std::vector<std::uint8_t> blue(w);
  for (std::uint32_t x = 0; x < w; ++x) blue[x] = static_cast<std::uint8_t>(x * 255ull / std::max(1u, w - 1));
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto green = static_cast<std::uint8_t>(y * 255ull / std::max(1u, h - 1));
    std::uint8_t* row = image.data.data() + y * image.bytes_per_row;
    for (std::uint32_t x = 0; x < w; ++x) {
      row[4 * x] = blue[x];
      row[4 * x + 1] = green;
      row[4 * x + 2] = red;
      row[4 * x + 3] = 255;
    }
  }
  return image;
}

std::optional<SystemCursor> current_system_cursor() {
  auto c = sim_get("systemCursor");
  if (!c.is_object()) return std::nullopt;
  SystemCursor out;
  out.width = number_or(c, "width", 0);
  out.height = number_or(c, "height", 0);
  out.hot_spot = hot_spot_of(c);
  if (auto it = c.find("representations"); it != c.end() && it->is_array()) {
    for (const auto& rep : *it) {
      CursorRepresentation r;
      r.pixels_wide = size_of(number_or(rep, "pixelsWide", 0));
      r.pixels_high = size_of(number_or(rep, "pixelsHigh", 0));
      r.bytes_per_row = static_cast<std::size_t>(r.pixels_wide) * 4;
      r.data = filled(r.pixels_wide, r.pixels_high, rep);
      out.representations.push_back(std::move(r));
    }
  }
  return out;
}

std::optional<GlobalCursorData> global_cursor_data() {
  auto c = sim_get("cursorData");
  if (!c.is_object()) return std::nullopt;
  GlobalCursorData out;
  out.rect = Rect{number_or(c, "x", 0), number_or(c, "y", 0), number_or(c, "width", 0), number_or(c, "height", 0)};
  out.hot_spot = hot_spot_of(c);
  const std::uint32_t w = size_of(out.rect.width), h = size_of(out.rect.height);
  out.bytes_per_row = static_cast<std::size_t>(w) * 4;
  out.data = filled(w, h, c);
  return out;
}

}  // namespace platform::cg
