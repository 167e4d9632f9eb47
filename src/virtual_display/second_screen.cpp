#include "virtual_display/second_screen.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "cable_transport/cable_transport.h"
#include "server/config.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/touch_input.h"
#include "support/json.h"
#include "support/log.h"
#include "support/private_file.h"
#include "video_streamer/video_streamer.h"
#include "virtual_display/display_manager.h"

namespace virtual_display {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTag = "[brisquell] ";
constexpr const char* kUsbOnly = "Second Screen supports USB connections only.";
constexpr std::uint32_t kFallbackLogicalWidth = 1366;
constexpr std::uint32_t kFallbackLogicalHeight = 1024;

// A non-negative JSON integer, low 32 bits kept.
std::optional<std::uint32_t> u32_field(const json& message, std::string_view key) {
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A JSON integer within the signed 64-bit range, low 32 bits as a signed value.
std::optional<std::int32_t> i32_low_bits(const json& message, std::string_view key) {
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  }
  if (it->is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
  return std::nullopt;
}

std::optional<std::string> text_field(const json& message, std::string_view key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A pixel size over a scale: rounded half away from zero, clamped to 0..u32 max.
std::uint32_t logical_for(std::uint32_t pixels, double scale) {
  const double v = pixels / scale;
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::round(v));
}

void apply_origin_overrides(const json& message, std::optional<std::int32_t>& x, std::optional<std::int32_t>& y) {
  if (auto v = i32_low_bits(message, "originX")) x = v;
  if (auto v = i32_low_bits(message, "originY")) y = v;
}

// The display manager of the program, from the service registry; null when the program has none
// (or has ended).
VirtualDisplaySessionManagerHandle sessions_of(const server::CompanionState& state) {
  return state.features ? state.features->services().find<VirtualDisplaySessionManager>() : nullptr;
}

json status_to(std::string_view token) { return json{{"type", "display.status"}, {"targetToken", std::string(token)}}; }

// A reply or push that carries a display's state: its own keys in wire order, the state's
// keys in the order of the state.
void broadcast_with_state(const server::CompanionState& state, const json& message, VirtualDisplayStateJson display) {
  server::broadcast_ordered(state, support::with_record(message, "state", std::move(display)));
}

boost::asio::awaitable<void> display_status(const server::RunContext& ctx, std::string_view token, const json&, bool) {
  const auto sessions = sessions_of(ctx.state);
  auto state = sessions ? sessions->state_for(token) : std::nullopt;
  json reply = status_to(token);
  reply["active"] = state && state->value("isActive", false);
  reply["usbOnly"] = true;
  if (state) {
    broadcast_with_state(ctx.state, reply, std::move(*state));
  } else {
    reply["state"] = nullptr;
    server::broadcast(ctx.state, reply);
  }
  co_return;
}

boost::asio::awaitable<void> display_usb_request(const server::RunContext& ctx, std::string_view, const json&,
                                                 bool via_cable) {
  if (via_cable || !ctx.state.features) co_return;
  if (auto cable = ctx.state.features->services().find<cable_transport::AndroidAccessoryRequests>())
    cable->request_accessory_mode();
  co_return;
}

void start_display(const server::CompanionState& state, VirtualDisplaySessionManager& sessions, std::string_view token,
                   const json& message) {
  const VirtualDisplayConfig config = config_from_start_message(message);
  auto started = sessions.start_session(token, config);
  json reply = status_to(token);
  if (!started) {
    support::log_line(kTag, "Second Screen start failed for connected USB device: " + support::escape(started.error()));
    reply["active"] = false;
    reply["error"] = started.error().find("up to") != std::string::npos ? "display_limit_reached" : "display_start_failed";
    reply["message"] = started.error();
    server::broadcast(state, reply);
    return;
  }
  reply["active"] = true;
  broadcast_with_state(state, reply, std::move(*started));
  broadcast_display_sessions(state);
}

void position_display(const server::CompanionState& state, VirtualDisplaySessionManager& sessions,
                      std::string_view token, const json& message) {
  auto current = sessions.state_for(token);
  if (!current) return;
  std::uint32_t lw = current->value("logicalWidth", 0u), lh = current->value("logicalHeight", 0u);
  if (lw == 0) lw = kFallbackLogicalWidth;
  if (lh == 0) lh = kFallbackLogicalHeight;
  const std::string side = text_field(message, "arrangement").value_or("below");
  const auto [ax, ay] = calculate_arrangement_origin(side, lw, lh);
  std::optional<std::int32_t> x = ax, y = ay;
  apply_origin_overrides(message, x, y);
  (void)sessions.set_display_origin(token, *x, *y);
  auto after = sessions.state_for(token);
  json reply = status_to(token);
  reply["action"] = "position";
  reply["originX"] = *x;
  reply["originY"] = *y;
  reply["active"] = after && after->value("isActive", false);
  if (after) {
    broadcast_with_state(state, reply, std::move(*after));
  } else {
    // The display went in between: the default state, without its optional fields.
    ordered_json fallback = to_json(DisplayState{});
    fallback.erase("displayId");
    fallback.erase("deviceModel");
    broadcast_with_state(state, reply, std::move(fallback));
  }
  broadcast_display_sessions(state);
}

boost::asio::awaitable<void> display_control(const server::RunContext& ctx, std::string_view token,
                                             const json& message, bool via_cable) {
  const std::string action = text_field(message, "action").value_or("");
  if (!via_cable) {
    json reply = status_to(token);
    reply["active"] = false;
    reply["error"] = "usb_required";
    reply["message"] = kUsbOnly;
    server::broadcast(ctx.state, reply);
    co_return;
  }
  const auto sessions = sessions_of(ctx.state);
  if (!sessions) co_return;
  if (action == "start") {
    start_display(ctx.state, *sessions, token, message);
  } else if (action == "stop") {
    (void)sessions->stop_session(token);
    json reply = status_to(token);
    reply["active"] = false;
    server::broadcast(ctx.state, reply);
    broadcast_display_sessions(ctx.state);
  } else if (action == "position") {
    position_display(ctx.state, *sessions, token, message);
  }
  co_return;
}

// ---- Touches ----

// A JSON number as a 64-bit float; `fallback` for anything else.
double number_or(const json& object, std::string_view key, double fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

bool has_key(const json& object, std::string_view key) { return object.is_object() && object.find(key) != object.end(); }

bool is_string_equal(const json& object, std::string_view key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// A touch or scroll message applied to the token's display; ignored without one.
void apply_touch(VirtualDisplaySessionManager& displays, std::string_view token, const json& message) {
  if (!message.is_object() || !displays.state_for(token)) return;

  const bool scroll = is_string_equal(message, "touchType", "scroll") || is_string_equal(message, "action", "scroll") ||
                      is_string_equal(message, "type", "scroll") || has_key(message, "scrollDeltaX") ||
                      has_key(message, "scrollDeltaY");
  if (scroll) {
    displays.handle_scroll(token, number_or(message, "scrollDeltaX", 0.0), number_or(message, "scrollDeltaY", 0.0));
    return;
  }

  // The first of these keys that the message has decides; a value that is no text is a move.
  std::string action = "move";
  for (std::string_view key : {"action", "touchType", "type"}) {
    auto it = message.find(key);
    if (it == message.end()) continue;
    if (it->is_string()) action = it->get<std::string>();
    break;
  }
  std::optional<std::string> button;
  if (auto it = message.find("button"); it != message.end() && it->is_string()) button = it->get<std::string>();

  auto touches = message.find("touches");
  if (touches == message.end() || !touches->is_array()) return;

  auto deliver = [&](const json& touch, std::optional<std::uint64_t> sequence) {
    displays.handle_touch_event_ordered(token, action, number_or(touch, "x", 0.0), number_or(touch, "y", 0.0),
                                        number_or(touch, "pressure", 1.0), button, sequence);
  };
  std::optional<std::uint64_t> sequence;
  if (auto it = message.find("seq"); it != message.end()) sequence = non_negative_integer(*it);
  if (sequence) {
    if (!touches->empty()) deliver(touches->front(), sequence);
    return;
  }
  for (const auto& touch : *touches) deliver(touch, std::nullopt);
}

// The touches of the cable and the fast lane, offered to the transports; they reach the
// displays once the feature has attached its manager.
class Touches final : public server::TouchInput {
 public:
  void touch(std::string_view token, const json& message) override {
    VirtualDisplaySessionManagerHandle displays;
    {
      std::lock_guard lock(mutex_);
      displays = displays_;
    }
    if (displays) apply_touch(*displays, token, message);
  }
  void set_displays(VirtualDisplaySessionManagerHandle displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
  }

 private:
  std::mutex mutex_;
  VirtualDisplaySessionManagerHandle displays_;
};

class SecondScreenFeature final : public server::Feature {
 public:
  explicit SecondScreenFeature(VirtualDisplaySessionManagerHandle manager)
      : manager_(manager ? std::move(manager) : make_session_manager()) {}

  std::string_view name() const override { return "second_screen"; }

  void provide(server::ServiceRegistry& services) override {
    services.provide<VirtualDisplaySessionManager>(manager_);
    services.provide<server::TouchInput>(touches_);
  }

  // Hands the displays' packets to the devices' channels and tells the cable transport, when
  // the program has one, how many displays stream. Dropping the hold stops every display and
  // joins its threads, and takes both back.
  support::Result<server::RunHold> attach(server::CompanionState& state) override {
    touches_->set_displays(manager_);
    // Packets reach the device through its binary channel, which never waits. The sender
    // holds the channels only: the whole bundle would hold the manager that holds the sender.
    server::CompanionState channels;
    channels.binary_routes = state.binary_routes;
    manager_->set_frame_broadcaster(std::make_shared<const FrameBroadcaster>(
        [channels = std::move(channels)](const std::string& token, std::vector<std::uint8_t> packet) {
          channels.broadcast_binary_to(token, std::move(packet));
        }));
    std::shared_ptr<cable_transport::AndroidAccessoryRequests> cable;
    if (state.features) cable = state.features->services().find<cable_transport::AndroidAccessoryRequests>();
    if (cable) {
      cable->set_display_count([weak = std::weak_ptr<VirtualDisplaySessionManager>(manager_)] {
        auto manager = weak.lock();
        return manager ? manager->active_count() : std::size_t{0};
      });
    }
    return server::RunHold(std::shared_ptr<void>(nullptr, [manager = manager_, cable](void*) {
      if (cable) cable->set_display_count({});
      manager->stop_all();
      manager->set_frame_broadcaster(nullptr);
    }));
  }

  void register_rows(server::RowTable& rows) override {
    rows["display.control"] = display_control;
    rows["display.status"] = display_status;
    rows["display.usb.request"] = display_usb_request;
    // Touches come over a cable; over a WebSocket they are ignored.
    rows["touch.input"] = [touches = touches_](const server::RunContext&, std::string_view token, const json& message,
                                               bool via_cable) -> boost::asio::awaitable<void> {
      if (via_cable) touches->touch(token, message);
      co_return;
    };
  }

  // Whatever the run, the displays go with it.
  support::Result<server::RunHold> start(const server::RunContext&, server::RunTasks&) override {
    return server::RunHold(std::shared_ptr<void>(nullptr, [manager = manager_](void*) { manager->stop_all(); }));
  }

  void on_token_released(const server::CompanionState& state, std::string_view token,
                         server::ReleaseReason reason) override {
    if (reason != server::ReleaseReason::input_session_end || !manager_->stop_session(token)) return;
    json message = status_to(token);
    message["active"] = false;
    message["reason"] = "usb_disconnected";
    server::broadcast(state, message);
    broadcast_display_sessions(state);
  }

 private:
  VirtualDisplaySessionManagerHandle manager_;
  std::shared_ptr<Touches> touches_ = std::make_shared<Touches>();
};

}  // namespace

VirtualDisplayConfig config_from_start_message(const json& message) {
  VirtualDisplayConfig c;
  c.width = u32_field(message, "width").value_or(2388);
  c.height = u32_field(message, "height").value_or(1668);
  if (auto it = message.find("scaleFactor"); it != message.end() && it->is_number()) c.scale_factor = it->get<double>();
  else c.scale_factor = 2.0;
  c.framerate = u32_field(message, "framerate").value_or(60);
  c.orientation = text_field(message, "orientation");
  c.device_model = text_field(message, "deviceModel");
  if ((c.orientation == "landscape" && c.width < c.height) || (c.orientation == "portrait" && c.width > c.height))
    std::swap(c.width, c.height);
  c.logical_width = u32_field(message, "logicalWidth");
  c.logical_height = u32_field(message, "logicalHeight");
  if (auto side = text_field(message, "arrangement")) {
    const std::uint32_t lw = c.logical_width.value_or(logical_for(c.width, c.scale_factor));
    const std::uint32_t lh = c.logical_height.value_or(logical_for(c.height, c.scale_factor));
    const auto [x, y] = calculate_arrangement_origin(*side, lw, lh);
    c.origin_x = x;
    c.origin_y = y;
  }
  apply_origin_overrides(message, c.origin_x, c.origin_y);
  auto cursor = message.find("separateCursor");
  c.separate_cursor = cursor != message.end() && cursor->is_boolean() && cursor->get<bool>();
  return c;
}

ordered_json display_sessions_payload(const server::CompanionState& state) {
  const auto sessions = sessions_of(state);
  auto listed = sessions ? sessions->states() : std::vector<std::pair<std::string, VirtualDisplayStateJson>>{};
  ordered_json entries = ordered_json::array();
  auto model = state.lock_model();
  for (auto& [token, display] : listed) {
    json entry = {{"sessionId", token}};
    auto it = model->devices_by_token.find(token);
    if (it != model->devices_by_token.end()) {
      entry["deviceId"] = it->second.id;
      entry["deviceName"] = it->second.name;
      entry["platform"] = it->second.platform;
    } else {
      auto device_model = display.find("deviceModel");
      entry["deviceId"] = nullptr;
      entry["deviceName"] = device_model != display.end() && device_model->is_string()
                                ? device_model->get<std::string>()
                                : std::string("USB display");
      entry["platform"] = nullptr;
    }
    entries.push_back(support::with_record(entry, "state", std::move(display)));
  }
  return entries;
}

void broadcast_display_sessions(const server::CompanionState& state) {
  ordered_json sessions = display_sessions_payload(state);
  const bool active = !sessions.empty();
  const json head{{"type", "display.status"},
                  {"desktopOnly", true},
                  {"active", active},
                  {"maxDisplays", kMaxDisplays},
                  {"usbOnly", true}};
  server::broadcast_ordered(state, support::with_record(head, "sessions", std::move(sessions)));
}

ordered_json display_sessions(const server::PairingAdmin& admin) { return display_sessions_payload(admin.state); }

bool stop_display_session(const server::PairingAdmin& admin, std::string_view token) {
  const auto sessions = sessions_of(admin.state);
  if (!sessions || !sessions->stop_session(token)) return false;
  json message = status_to(token);
  message["active"] = false;
  message["reason"] = "stopped_from_desktop";
  server::broadcast(admin.state, message);
  broadcast_display_sessions(admin.state);
  return true;
}

support::Result<ordered_json> set_display_session_mode(const server::PairingAdmin& admin, std::string_view token,
                                                       std::string_view mode) {
  const auto sessions = sessions_of(admin.state);
  if (!sessions) return support::fail("Second Screen session is no longer active");
  auto changed = sessions->set_display_mode(token, mode);
  if (!changed) return support::fail(changed.error());
  json message = status_to(token);
  message["active"] = true;
  broadcast_with_state(admin.state, message, *changed);
  broadcast_display_sessions(admin.state);
  return *changed;
}

std::shared_ptr<server::Feature> feature(VirtualDisplaySessionManagerHandle manager) {
  return std::make_shared<SecondScreenFeature>(std::move(manager));
}

}  // namespace virtual_display

namespace second_screen_preferences {
namespace {
constexpr const char* kFile = "second-screen-mode.json";
}

std::string get() {
  auto dir = server::config_dir();
  if (!dir) return "extended";
  auto text = support::read_file(*dir / kFile);
  if (!text) return "extended";
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_string() && (parsed.get<std::string>() == "mirror")) return "mirror";
  return "extended";
}

support::Status set(std::string_view mode) {
  auto dir = server::config_dir();
  if (!dir) return support::fail("Settings directory unavailable");
  if (mode != "extended" && mode != "mirror") return support::fail("Choose Extended or Mirror.");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return support::fail(ec.message());
  return support::write_file(*dir / kFile, nlohmann::json(std::string(mode)).dump());
}

}  // namespace second_screen_preferences
