#include "cable_transport/cable_auth.h"

#include "pairing/pairing.h"
#include "server/config.h"
#include "server/records.h"
#include "support/blocking_pool.h"
#include "support/json.h"
#include "support/log.h"
#include "support/random.h"
#include "server/run_context.h"

namespace cable_transport {

namespace {

// Decodes the code point at `i` of valid UTF-8 and moves `i` past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string usb_device_name(std::string_view name) {
  // Byte offsets of the first and one past the last character that is not white space.
  std::size_t begin = name.size(), end = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    if (!is_unicode_space(next_code_point(name, i))) {
      if (begin == name.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return std::string(kDefaultUsbDeviceName);
  std::string_view trimmed = name.substr(begin, end - begin);
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < kMaxUsbDeviceNameChars && i < trimmed.size(); ++chars) next_code_point(trimmed, i);
  return std::string(trimmed.substr(0, i));
}

namespace {

// The locked part of a decision: refused, admitted at once, or a device just paired whose
// registry copy is still to be written.
struct Decision {
  std::optional<CableAccess> access;
  bool paired = false;
  server::Device device;
  std::vector<server::Device> devices;
  server::RegistrySave save;
};

Decision decide(const server::CompanionState& state, std::optional<std::string_view> token,
                std::string_view device_name, std::string_view platform) {
  Decision d;
  std::string issued;
  server::Device& device = d.device;
  std::string paired_message;
  {
    auto model = state.lock_model();
    // A paired token: admitted as it is.
    if (token && !token->empty() && server::authenticate(*model, *token)) {
      d.access = CableAccess{std::string(*token), std::nullopt};
      return d;
    }

    // No paired token: only an open window admits, by pairing the device now.
    if (!model->active_session()) return d;

    issued = support::new_token();
    device.id = support::uuid_v4();
    device.name = usb_device_name(device_name);
    device.platform = platform == "ios" ? "ios" : "android";
    device.paired_at = server::iso_from_now(0);
    device.last_seen_at = server::iso_from_now(0);
    device.is_connected = false;
    model->devices_by_token.insert_or_assign(issued, device);
    model->sync_devices();
    d.save = model->registry_save();
    d.devices = model->app_state.devices;

    support::json message = support::json::object();
    message["type"] = "usb.paired";
    message["desktopId"] = server::desktop_id();
    message["desktopName"] = server::hostname();
    message["device"] = device;
    message["token"] = issued;
    paired_message = support::dump_compact(message);
  }
  d.paired = true;
  d.access = CableAccess{std::move(issued), std::move(paired_message)};
  return d;
}

// After the registry write of a new pairing (a failed one is logged; the pairing stands).
std::optional<CableAccess> finish(const server::CompanionState& state, Decision& d, const support::Status& saved) {
  if (!saved) support::log_line("[brisquell] ", "unable to persist paired devices: " + saved.error());
  server::broadcast(state, support::json{{"type", "state.patch"}, {"state", {{"devices", d.devices}}}});
  server::broadcast(state, support::json{{"type", "pairing.success"}, {"desktopOnly", true}, {"device", d.device}});
  return std::move(d.access);
}

}  // namespace

std::optional<CableAccess> authenticate_cable(const server::CompanionState& state, std::optional<std::string_view> token,
                                              std::string_view device_name, std::string_view platform) {
  Decision d = decide(state, token, device_name, platform);
  if (!d.paired) return std::move(d.access);
  return finish(state, d, d.save.write());
}

boost::asio::awaitable<std::optional<CableAccess>> authenticate_cable(const server::RunContext& ctx,
                                                                      std::optional<std::string_view> token,
                                                                      std::string_view device_name,
                                                                      std::string_view platform) {
  Decision d = decide(ctx.state, token, device_name, platform);
  if (!d.paired) co_return std::move(d.access);
  if (!ctx.blocking) co_return finish(ctx.state, d, d.save.write());
  auto work = [save = d.save] { return save.write(); };
  auto written = co_await support::run_blocking(*ctx.blocking, work);
  support::Status saved = written ? std::move(*written) : support::Status(support::fail(written.error()));
  co_return finish(ctx.state, d, saved);
}

bool reauthenticate_cable(const server::CompanionState& state, std::string_view token) {
  if (token.empty()) return false;
  auto model = state.lock_model();
  return server::authenticate(*model, token);
}

std::string cable_snapshot(const server::CompanionState& state) {
  auto model = state.lock_model();
  return support::dump_compact(server::state_snapshot_message(model->app_state));
}

std::optional<server::Asset> cable_asset(const server::CompanionState& state, std::string_view asset_id) {
  auto model = state.lock_model();
  auto it = model->assets.find(std::string(asset_id));
  if (it == model->assets.end()) return std::nullopt;
  return it->second;
}

}  // namespace cable_transport
