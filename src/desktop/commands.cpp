// The command table: the 62 commands of the web UI, each with its declared arguments, its mode
// and its work. Most rows pass their arguments to an operation of a feature (found through the
// program's services at set-up) and its result or sentence back; the rows with steps of their
// own say so.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <utility>

#include "cable_transport/cable_diagnostics.h"
#include "camera_audio/camera_audio.h"
#include "clipboard/clipboard.h"
#include "computer_capture/computer_capture.h"
#include "computer_control/computer_control.h"
#include "computer_control/sessions.h"
#include "computer_control/display_topology.h"
#include "computer_control/layout_store.h"
#include "deck/deck.h"
#include "deck_actions/application_chooser.h"
#include "deck_actions/deck_actions.h"
#include "desktop/base64.h"
#include "desktop/permissions.h"
#include "desktop/shell_impl.h"
#include "desktop/update.h"
#include "discovery/device_admin.h"
#include "obs/obs.h"
#include "pairing/pairing.h"
#include "platform/app.h"
#include "shortcut_recorder/shortcut_recorder.h"
#include "support/blocking_pool.h"
#include "support/utf8.h"
#include "virtual_camera/camera.h"
#include "virtual_camera/records.h"
#include "virtual_display/second_screen.h"

namespace desktop {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

Reply null_reply() { return ordered_json(nullptr); }

// What the commands answer when the program has no such feature.
std::unexpected<std::string> missing(std::string_view what) {
  return support::fail(std::string(what) + " is not part of this program");
}

const server::PairingAdmin& admin(Shell::Impl& s) { return *s.managed.pairing_admin; }

template <class T>
Reply value(support::Result<T> r) {
  if (!r) return support::fail(r.error());
  return ordered_json(std::move(*r));
}

Reply status_reply(const support::Status& st) {
  if (!st) return support::fail(st.error());
  return null_reply();
}

// ---- Shell -------------------------------------------------------------------------------

std::optional<Reply> server_endpoint(Shell::Impl& s, const Args&) {
  ServerEndpoint copy = *s.managed.server_endpoint;
  copy.lan_addresses = s.options.lan_addresses();
  return to_json(copy);
}

asio::awaitable<Reply> startup_preflight_status(Shell::Impl& s, Args);

asio::awaitable<Reply> start_companion_services(Shell::Impl& s, Args args) {
  server::CompanionRuntime runtime = *s.managed.companion_runtime;
  ServiceStartup startup;
  startup.start = [&s, runtime, admin = *s.managed.pairing_admin]() mutable { runtime.start(*s.io, admin); };
  startup.ready = [runtime] { return runtime.ready(); };
  startup.startup_error = [runtime] { return runtime.startup_error(); };
  auto waited = co_await wait_for_services(std::move(startup), s.options.service_wait);
  if (!waited) co_return support::fail(waited.error());
  auto status = startup_preflight_status(s, std::move(args));
  co_return co_await std::move(status);
}

std::optional<Reply> restart_app(Shell::Impl& s, const Args&) {
  // The framework ends this process after a restart: no answer goes back.
  if (auto restarted = s.app->restart(); !restarted)
    return Reply(support::fail("could not restart Orbalune: " + restarted.error()));
  return std::nullopt;
}

std::optional<Reply> pairing_security_code(Shell::Impl& s, const Args&) {
  return ordered_json(admin(s).state.transport_identity.security_code());
}

asio::awaitable<Reply> setup_windows_components(Shell::Impl&, Args) {
  co_return support::fail("This setup action is only needed on Windows.");
}

asio::awaitable<Reply> setup_android_usb(Shell::Impl&, Args) {
  co_return support::fail("Android USB driver setup is only needed on Windows.");
}

std::optional<Reply> open_windows_network_settings(Shell::Impl&, const Args&) { return null_reply(); }

// ---- Start-up checks, permissions, launch at login, updates --------------------------------

asio::awaitable<Reply> startup_preflight_status(Shell::Impl& s, Args) {
  const bool started = s.managed.companion_runtime->ready();
  auto work = [&s, started] { return preflight_status(s.gather_probes(), started); };
  auto report = co_await support::run_blocking(*s.blocking, work);
  if (!report) co_return support::fail("could not inspect desktop setup: " + report.error());
  co_return std::move(*report);
}

std::optional<Reply> accessibility_status_command(Shell::Impl& s, const Args&) {
  return accessibility_status(probe_input_backend(s.keyboard_probe(), false), requires_installation());
}

std::optional<Reply> request_accessibility_access(Shell::Impl& s, const Args&) {
  return accessibility_status(probe_input_backend(s.keyboard_probe(), true), requires_installation());
}

std::optional<Reply> repair_accessibility_access(Shell::Impl& s, const Args& a) {
  if (auto reset = reset_accessibility(bundle_identifier()); !reset) return Reply(support::fail(reset.error()));
  return request_accessibility_access(s, a);
}

std::optional<Reply> open_accessibility_settings_command(Shell::Impl&, const Args&) {
  return status_reply(open_accessibility_settings());
}

asio::awaitable<Reply> request_screen_capture_access(Shell::Impl& s, Args) {
  auto request = request_screen_capture_on_main(s.app, s.options.screen_capture_limit);
  auto granted = co_await std::move(request);
  co_return value(std::move(granted));
}

std::optional<Reply> open_screen_capture_settings_command(Shell::Impl&, const Args&) {
  return status_reply(open_screen_capture_settings());
}

Reply autostart_reply() {
  auto enabled = autostart_enabled();
  if (!enabled) return support::fail(enabled.error());
  ordered_json j;
  j["supported"] = true;
  j["enabled"] = *enabled;
  j["requiresInstallation"] = requires_installation();
  return j;
}

std::optional<Reply> autostart_status(Shell::Impl&, const Args&) { return autostart_reply(); }

std::optional<Reply> set_autostart_enabled(Shell::Impl&, const Args& a) {
  const bool enabled = a.boolean("enabled");
  // Disabling is always allowed, also from a read-only or translocated place.
  if (enabled && requires_installation())
    return Reply(support::fail("move Orbalune to Applications before enabling startup"));
  if (auto set = set_autostart(enabled); !set) return Reply(support::fail(set.error()));
  return autostart_reply();
}

asio::awaitable<Reply> check_for_update(Shell::Impl& s, Args) {
  auto work = [settings = s.options.update] { return desktop_update::check(settings, kVersion); };
  auto checked = co_await support::run_blocking(*s.blocking, work);
  if (!checked) co_return support::fail("update check worker failed: " + checked.error());
  if (!*checked) co_return support::fail(checked->error());
  co_return desktop_update::to_json(**checked);
}

template <desktop_update::Destination D>
std::optional<Reply> open_page(Shell::Impl& s, const Args&) {
  return status_reply(desktop_update::open_destination(s.options.update, D));
}

// ---- Pairing, devices, clipboard, deck and OBS ---------------------------------------------------

std::optional<Reply> start_pairing(Shell::Impl& s, const Args&) {
  const auto window = server::start_pairing(admin(s), server::PairingNetwork::system(), s.options.port);
  return ordered_json(window);
}

std::optional<Reply> pairing_status(Shell::Impl& s, const Args&) {
  auto window = server::pairing_status(admin(s));
  if (!window) return null_reply();
  return ordered_json(*window);
}

std::optional<Reply> cancel_pairing(Shell::Impl& s, const Args&) {
  server::cancel_pairing(admin(s));
  return null_reply();
}

std::optional<Reply> revoke_device(Shell::Impl& s, const Args& a) {
  return ordered_json(server::revoke_device(admin(s), a.text("deviceId")));
}

std::optional<Reply> usb_connection_status(Shell::Impl&, const Args&) {
  return cable_transport::to_json(cable_transport::diagnostics());
}

std::optional<Reply> clipboard_sharing_enabled(Shell::Impl& s, const Args&) {
  return ordered_json(clipboard::clipboard_sharing_enabled(admin(s)));
}

std::optional<Reply> set_clipboard_sharing_enabled(Shell::Impl& s, const Args& a) {
  return value(clipboard::set_clipboard_sharing_enabled(admin(s), a.boolean("enabled")));
}

std::optional<Reply> save_deck_config(Shell::Impl& s, const Args& a) {
  if (!s.found.deck) return Reply(missing("the button deck"));
  return status_reply(s.found.deck->save_deck_config(a.profiles("profiles"), a.text("activeProfileId")));
}

asio::awaitable<Reply> test_deck_action(Shell::Impl& s, Args a) {
  if (!s.found.deck) co_return missing("the button deck");
  auto prepared = s.found.deck->prepare_deck_action(a.json("action"));
  if (!prepared) co_return support::fail(prepared.error());
  // A page or profile switch was applied to the deck: nothing is left to run here.
  if (!*prepared) co_return null_reply();
  auto runner = s.found.deck_actions;
  auto work = [runner, action = std::move(**prepared)]() -> support::Status {
    if (!runner) return missing("deck actions");
    return runner->execute_blocking(action);
  };
  auto ran = co_await support::run_blocking(*s.blocking, work);
  if (!ran) co_return support::fail("deck action worker failed: " + ran.error());
  co_return status_reply(*ran);
}

asio::awaitable<Reply> choose_application(Shell::Impl& s, Args) {
  auto work = [] { return deck_actions::choose_application(); };
  auto chosen = co_await support::run_blocking(*s.blocking, work);
  if (!chosen) co_return support::fail("application chooser worker failed: " + chosen.error());
  if (!*chosen) co_return support::fail(chosen->error());
  if (!**chosen) co_return null_reply();
  const deck_actions::ApplicationSelection& pick = ***chosen;
  // An icon that cannot be stored leaves the choice without one; it is not reported.
  ordered_json icon_id = nullptr;
  if (pick.icon_png && s.found.deck)
    if (auto stored = s.found.deck->store_custom_deck_icon(*pick.icon_png, std::nullopt)) icon_id = *stored;
  ordered_json j;
  j["path"] = pick.path;
  j["displayName"] = pick.display_name;
  j["iconAssetId"] = std::move(icon_id);
  co_return j;
}

std::optional<Reply> store_custom_deck_icon(Shell::Impl& s, const Args& a) {
  constexpr std::string_view kDataPrefix = "data:image/png;base64,";
  std::string_view text = support::trim_unicode_space(a.text("base64Png"));
  if (text.size() >= kDataPrefix.size() && text.starts_with(kDataPrefix)) text.remove_prefix(kDataPrefix.size());
  auto bytes = base64_decode_strict(text);
  if (!bytes) return Reply(support::fail("failed to decode icon base64: " + bytes.error()));
  if (!s.found.deck) return Reply(missing("the button deck"));
  return value(s.found.deck->store_custom_deck_icon(*bytes, a.optional_text("preferredId")));
}

std::optional<Reply> start_shortcut_recording(Shell::Impl& s, const Args&) {
  return status_reply(s.recorder->start_shortcut_recording());
}

std::optional<Reply> stop_shortcut_recording(Shell::Impl& s, const Args&) {
  s.recorder->stop_recording_internal();
  return null_reply();
}

// The password stays in the desktop: the web UI learns only whether one is stored.
std::optional<Reply> get_obs_config(Shell::Impl&, const Args&) {
  const obs::ObsConfig config = obs::load_config();
  ordered_json j;
  j["host"] = config.host;
  j["port"] = config.port;
  j["hasPassword"] = config.password.has_value() && !config.password->empty();
  j["password"] = nullptr;
  return j;
}

std::optional<Reply> save_obs_config(Shell::Impl& s, const Args& a) {
  if (!s.found.obs) return Reply(missing("the OBS client"));
  obs::ObsConfig config;
  config.host = a.text("host");
  config.port = a.u16("port");
  // A password of white space only is none; any other is kept exactly as given.
  std::optional<std::string> password = a.optional_text("password");
  if (password && support::is_blank(*password)) password.reset();
  if (!password && a.optional_boolean("keepPassword").value_or(false)) password = obs::load_config().password;
  config.password = std::move(password);
  return status_reply(s.found.obs->save_config_and_reload(std::move(config)));
}

// ---- Second screen, camera and microphone --------------------------------------------------------

std::optional<Reply> second_screen_status(Shell::Impl& s, const Args&) {
  return ordered_json(virtual_display::display_sessions(admin(s)));
}

std::optional<Reply> stop_second_screen(Shell::Impl& s, const Args& a) {
  if (!virtual_display::stop_display_session(admin(s), a.text("sessionId")))
    return Reply(support::fail("Second Screen session is no longer active"));
  return ordered_json(virtual_display::display_sessions(admin(s)));
}

std::optional<Reply> configure_second_screen_mode(Shell::Impl& s, const Args& a) {
  auto set = virtual_display::set_display_session_mode(admin(s), a.text("sessionId"), a.text("mode"));
  if (!set) return Reply(support::fail(set.error()));
  return ordered_json(virtual_display::display_sessions(admin(s)));
}

std::optional<Reply> second_screen_start_mode(Shell::Impl&, const Args&) {
  return ordered_json(second_screen_preferences::get());
}

std::optional<Reply> set_second_screen_start_mode(Shell::Impl&, const Args& a) {
  return status_reply(second_screen_preferences::set(a.text("mode")));
}

Reply camera_status_reply(Shell::Impl& s) {
  if (!s.found.camera) return missing("the camera");
  return virtual_camera::to_ordered_json(virtual_camera::camera_status(admin(s).state, *s.found.camera));
}

std::optional<Reply> camera_status(Shell::Impl& s, const Args&) { return camera_status_reply(s); }

asio::awaitable<Reply> configure_camera(Shell::Impl& s, Args a) {
  const std::string& position = a.text("position");
  const std::string& resolution = a.text("resolution");
  if ((position != "back" && position != "front") || !virtual_camera::camera_dimensions(resolution))
    co_return support::fail("Choose a supported camera lens and resolution");
  if (!s.found.camera) co_return missing("the camera");
  virtual_camera::CameraControlRequest request;
  request.device_id = a.text("deviceId");
  request.action = a.boolean("active") ? "start" : "stop";
  request.position = position;
  request.resolution = resolution;
  request.torch = a.boolean("torch");
  request.zoom = a.number("zoom");
  request.fps = a.optional_u32("fps").value_or(30);
  request.screen_saver = a.optional_boolean("screenSaver").value_or(false);
  request.lens_id = a.optional_text("lensId");
  request.stabilization_policy = a.optional_text("stabilizationPolicy");
  if (auto sent = virtual_camera::send_camera_control(admin(s).state, *s.found.camera, request); !sent)
    co_return support::fail(sent.error());
  co_return camera_status_reply(s);
}

asio::awaitable<Reply> activate_camera_extension(Shell::Impl& s, Args) {
  if (!s.found.camera) co_return missing("the camera");
  auto extension = s.found.camera->extension();
  // The activation's own outcome is not passed on: the status read afterwards is the answer.
  auto work = [extension] {
    if (extension) (void)extension->activate();
    return true;
  };
  auto ran = co_await support::run_blocking(*s.blocking, work);
  if (!ran) co_return support::fail("Camera setup could not finish: " + ran.error());
  co_return camera_status_reply(s);
}

std::optional<Reply> open_camera_settings(Shell::Impl& s, const Args&) {
  if (!s.found.camera || !s.found.camera->extension()) return Reply(missing("the camera"));
  return status_reply(s.found.camera->extension()->open_settings());
}

std::optional<Reply> camera_audio_status(Shell::Impl& s, const Args&) {
  if (!s.found.camera_audio) return Reply(missing("the camera audio"));
  return camera_audio::to_json(s.found.camera_audio->status());
}

asio::awaitable<Reply> configure_camera_audio(Shell::Impl& s, Args a) {
  if (!s.found.camera_audio) co_return missing("the camera audio");
  auto configured = camera_audio::configure_camera_audio(admin(s), *s.found.camera_audio, a.text("deviceId"),
                                                         a.boolean("microphone"), a.boolean("speaker"));
  if (!configured) co_return support::fail(configured.error());
  co_return camera_audio::to_json(*configured);
}

asio::awaitable<Reply> install_camera_audio(Shell::Impl& s, Args) {
  auto audio = s.found.camera_audio;
  if (!audio) co_return missing("the camera audio");
  auto work = [audio] { return camera_audio_setup::install(*audio); };
  auto installed = co_await support::run_blocking(*s.blocking, work);
  if (!installed) co_return support::fail("Audio setup could not finish: " + installed.error());
  if (!*installed) co_return support::fail(installed->error());
  co_return camera_audio::to_json(audio->status());
}

// ---- Linked computers ------------------------------------------------------------------------

computer_control::ComputerLinkStore& links(Shell::Impl& s) { return *s.managed.computer_link_store; }

computer_control::PairingTools pairing_tools(Shell::Impl& s) {
  return computer_control::PairingTools{s.blocking, computer_control::system_connector()};
}

ordered_json computers_json(const std::vector<computer_control::LinkedComputer>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& c : list) out.push_back(computer_control::to_json(c));
  return out;
}

computer_control::ComputerConnections& connections(Shell::Impl& s) { return *s.managed.computer_connections; }
computer_capture::ComputerCapture& capture(Shell::Impl& s) { return *s.managed.computer_capture; }

// The stored links, then the computers known only through the layout.
std::optional<Reply> computer_links(Shell::Impl& s, const Args&) {
  auto list = links(s).read();
  if (!list) return Reply(support::fail(list.error()));
  return computers_json(connections(s).visible_links());
}

computer_control::ComputerLayoutStore& layouts(Shell::Impl& s) { return *s.managed.computer_layout_store; }

// The layout is placed from a read taken after pairing, not from the one before it: a layout
// saved while the pairing waited on the network (by a peer, a registration or the user) is kept.
asio::awaitable<Reply> pair_computer(Shell::Impl& s, Args a) {
  // A damaged layout file refuses before the other computer hears anything.
  if (auto layout = layouts(s).read(); !layout) co_return support::fail(layout.error());
  auto pairing = links(s).pair(pairing_tools(s), a.text("address"), a.text("pin"), a.text("securityCode"));
  auto linked = co_await std::move(pairing);
  if (!linked) co_return support::fail(linked.error());
  // A computer already placed keeps its place; the link stays stored when placing fails.
  if (auto placed = layouts(s).place_linked_computer(linked->id, linked->name); !placed)
    co_return support::fail(placed.error());
  // The session to it starts, and every connected computer gets the new arrangement.
  connections(s).connect(linked->id);
  connections(s).sync_layout();
  co_return computer_control::to_json(*linked);
}

// Before anything is revoked, the reduced layout must be possible; after the revocation it is
// computed again from a fresh read and saved.
asio::awaitable<Reply> unlink_computer(Shell::Impl& s, Args a) {
  const std::string id = a.text("id");
  auto layout = layouts(s).read();
  if (!layout) co_return support::fail(layout.error());
  if (auto reflowed = layout->remove_and_reflow(id); !reflowed) co_return support::fail(reflowed.error());
  if (!a.boolean("localOnly")) {
    auto revoking = links(s).revoke_remote(id);
    auto revoked = co_await std::move(revoking);
    if (!revoked) co_return support::fail(revoked.error());
  }
  if (auto reduced = layouts(s).remove_computer(id); !reduced) co_return support::fail(reduced.error());
  if (auto unlinked = links(s).unlink(id); !unlinked) co_return support::fail(unlinked.error());
  // The pointer comes home from that computer before its session ends.
  if (capture(s).status().active_computer_id == std::optional<std::string>(id)) capture(s).restore_local();
  // The session ends, and with it what it held here.
  connections(s).disconnect(id);
  co_return null_reply();
}

// Every step runs, whatever an earlier one answered; the failures are reported together.
std::optional<Reply> reset_computer_pairings(Shell::Impl& s, const Args&) {
  std::vector<std::string> failures;
  capture(s).stop();
  if (auto unpaired = server::reset_computer_pairings(admin(s)); !unpaired) failures.push_back(unpaired.error());
  // No session message is handled from here to the answer.
  auto update = connections(s).reset_guard();
  connections(s).disconnect_all();
  if (auto reset = links(s).reset(); !reset) failures.push_back(reset.error());
  if (auto reset = layouts(s).reset(); !reset) failures.push_back(reset.error());
  if (failures.empty()) return null_reply();
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return Reply(support::fail(
      "Sharing is stopped, but computer pairing could not be fully saved. Retry reset before restarting Orbalune: " +
      joined));
}

asio::awaitable<Reply> discover_nearby_computers(Shell::Impl& s, Args) {
  auto work = [] { return computer_control::discover_nearby_computers(); };
  auto found = co_await support::run_blocking(*s.blocking, work);
  if (!found) co_return support::fail(found.error());
  if (!*found) co_return support::fail(found->error());
  co_return computers_json(**found);
}

// ---- The layout of the linked computers -----------------------------------------------------------

std::optional<Reply> computer_layout(Shell::Impl& s, const Args&) {
  auto layout = layouts(s).read();
  if (!layout) return Reply(support::fail(layout.error()));
  return computer_control::to_json(*layout);
}

std::optional<Reply> save_computer_layout(Shell::Impl& s, const Args& a) {
  // The argument decoder has read it once already.
  auto next = computer_control::layout_from_json(a.json("next"));
  if (!next) return Reply(support::fail(next.error()));
  if (!links(s).contains_all(next->ids()) && !connections(s).authorized_for_layout(*next))
    return Reply(support::fail("The layout contains an unpaired computer"));
  auto saved = layouts(s).save(std::move(*next));
  if (!saved) return Reply(support::fail(saved.error()));
  connections(s).sync_layout();
  // A pointer on a computer the saved layout no longer offers comes home.
  if (auto active = capture(s).status().active_computer_id) {
    const auto* placed = saved->find(*active);
    if (!placed || !placed->enabled) capture(s).restore_local();
  }
  return computer_control::to_json(*saved);
}

// This Mac's topology read fresh (not the pointer paths' cached one), and the peers' as the
// connections know them.
std::optional<Reply> computer_display_topologies(Shell::Impl& s, const Args&) {
  ordered_json out = ordered_json::object();
  out["local"] = computer_control::to_json(computer_control::local_display_topology());
  ordered_json peers = ordered_json::object();
  for (const auto& [id, topology] : connections(s).display_topologies()) peers[id] = computer_control::to_json(topology);
  out["peers"] = std::move(peers);
  return out;
}

// Computer id -> connected.
std::optional<Reply> computer_connection_status(Shell::Impl& s, const Args&) {
  ordered_json out = ordered_json::object();
  for (const auto& [id, connected] : connections(s).status()) out[id] = connected;
  return out;
}

// ---- Input capture ----------------------------------------------------------------------------

std::optional<Reply> computer_capture_status(Shell::Impl& s, const Args&) {
  return computer_capture::to_json(capture(s).status());
}

// Start blocks up to 2 s for the capture thread's first word: it runs on the blocking pool.
asio::awaitable<Reply> start_computer_capture(Shell::Impl& s, Args) {
  auto c = s.managed.computer_capture;
  auto work = [c] { return c->start(); };
  auto started = co_await support::run_blocking(*s.blocking, work);
  if (!started) co_return support::fail(started.error());
  if (!*started) co_return support::fail(started->error());
  co_return computer_capture::to_json(**started);
}

asio::awaitable<Reply> stop_computer_capture(Shell::Impl& s, Args) {
  auto c = s.managed.computer_capture;
  auto work = [c] {
    c->stop();
    return c->status();
  };
  auto stopped = co_await support::run_blocking(*s.blocking, work);
  if (!stopped) co_return support::fail(stopped.error());
  co_return computer_capture::to_json(*stopped);
}

// ---- Rows ----------------------------------------------------------------------------------------

constexpr ArgSpec kText(std::string_view key) { return {key, ArgType::text, false}; }
constexpr ArgSpec kBool(std::string_view key) { return {key, ArgType::boolean, false}; }

Row immediate(std::string_view name, ImmediateFn fn, std::vector<ArgSpec> args = {}) {
  return Row{name, std::move(args), Mode::immediate, {}, fn, nullptr};
}

// An immediate row that neither blocks nor waits (see CommandInfo::quick).
Row quick(std::string_view name, ImmediateFn fn, std::vector<ArgSpec> args = {}) {
  Row row = immediate(name, fn, std::move(args));
  row.quick = true;
  return row;
}

Row background(std::string_view name, BackgroundFn fn, std::string_view worker_text, std::vector<ArgSpec> args = {}) {
  return Row{name, std::move(args), Mode::background, worker_text, nullptr, fn};
}

}  // namespace

std::vector<Row> command_rows() {
  using D = desktop_update::Destination;
  return {
      // Shell.
      immediate("server_endpoint", server_endpoint),
      background("start_companion_services", start_companion_services, "connection services worker failed: "),
      immediate("restart_app", restart_app),
      quick("pairing_security_code", pairing_security_code),
      background("setup_windows_components", setup_windows_components, "setup worker failed: "),
      background("setup_android_usb", setup_android_usb, "setup worker failed: "),
      quick("open_windows_network_settings", open_windows_network_settings),
      // Start-up checks, permissions, launch at login, updates and outside pages.
      background("startup_preflight_status", startup_preflight_status, "could not inspect desktop setup: "),
      immediate("accessibility_status", accessibility_status_command),
      immediate("request_accessibility_access", request_accessibility_access),
      immediate("repair_accessibility_access", repair_accessibility_access),
      immediate("open_accessibility_settings", open_accessibility_settings_command),
      background("request_screen_capture_access", request_screen_capture_access,
                 "Screen Recording request worker failed: "),
      immediate("open_screen_capture_settings", open_screen_capture_settings_command),
      immediate("autostart_status", autostart_status),
      immediate("set_autostart_enabled", set_autostart_enabled, {kBool("enabled")}),
      background("check_for_update", check_for_update, "update check worker failed: "),
      immediate("open_update_destination", open_page<D::releases>),
      immediate("open_usb_setup_guide", open_page<D::usb_setup_guide>),
      immediate("open_vigembus_download", open_page<D::vigembus_download>),
      immediate("open_apple_devices_store", open_page<D::apple_devices_store>),
      immediate("open_windows_setup_guide", open_page<D::windows_setup_guide>),
      immediate("open_windows_second_screen_guide", open_page<D::windows_second_screen>),
      // Pairing, devices, clipboard, deck and OBS.
      immediate("start_pairing", start_pairing),
      quick("pairing_status", pairing_status),
      quick("cancel_pairing", cancel_pairing),
      immediate("revoke_device", revoke_device, {kText("deviceId")}),
      quick("usb_connection_status", usb_connection_status),
      quick("clipboard_sharing_enabled", clipboard_sharing_enabled),
      immediate("set_clipboard_sharing_enabled", set_clipboard_sharing_enabled, {kBool("enabled")}),
      immediate("save_deck_config", save_deck_config,
                {{"profiles", ArgType::profiles, false}, kText("activeProfileId")}),
      background("test_deck_action", test_deck_action, "deck action worker failed: ", {{"action", ArgType::any, false}}),
      background("choose_application", choose_application, "application chooser worker failed: "),
      immediate("store_custom_deck_icon", store_custom_deck_icon,
                {kText("base64Png"), {"preferredId", ArgType::text, true}}),
      immediate("start_shortcut_recording", start_shortcut_recording),
      immediate("stop_shortcut_recording", stop_shortcut_recording),
      immediate("get_obs_config", get_obs_config),
      immediate("save_obs_config", save_obs_config,
                {kText("host"),
                 {"port", ArgType::u16, false},
                 {"password", ArgType::text, true},
                 {"keepPassword", ArgType::boolean, true}}),
      // Second screen, camera and microphone.
      quick("second_screen_status", second_screen_status),
      immediate("stop_second_screen", stop_second_screen, {kText("sessionId")}),
      immediate("configure_second_screen_mode", configure_second_screen_mode, {kText("sessionId"), kText("mode")}),
      immediate("second_screen_start_mode", second_screen_start_mode),
      immediate("set_second_screen_start_mode", set_second_screen_start_mode, {kText("mode")}),
      immediate("camera_status", camera_status),
      background("configure_camera", configure_camera, "camera request worker failed: ",
                 {kText("deviceId"),
                  kBool("active"),
                  kText("position"),
                  kText("resolution"),
                  kBool("torch"),
                  {"zoom", ArgType::number, false},
                  {"fps", ArgType::u32, true},
                  {"screenSaver", ArgType::boolean, true},
                  {"lensId", ArgType::text, true},
                  {"stabilizationPolicy", ArgType::text, true}}),
      background("activate_camera_extension", activate_camera_extension, "Camera setup could not finish: "),
      immediate("open_camera_settings", open_camera_settings),
      quick("camera_audio_status", camera_audio_status),
      background("configure_camera_audio", configure_camera_audio, "audio request worker failed: ",
                 {kText("deviceId"), kBool("microphone"), kBool("speaker")}),
      background("install_camera_audio", install_camera_audio, "Audio setup could not finish: "),
      // Linked computers.
      quick("computer_links", computer_links),
      background("pair_computer", pair_computer, "computer pairing worker failed: ",
                 {kText("address"), kText("pin"), kText("securityCode")}),
      background("unlink_computer", unlink_computer, "computer unlink worker failed: ",
                 {kText("id"), kBool("localOnly")}),
      immediate("reset_computer_pairings", reset_computer_pairings),
      background("discover_nearby_computers", discover_nearby_computers, "computer discovery worker failed: "),
      quick("computer_layout", computer_layout),
      immediate("save_computer_layout", save_computer_layout, {{"next", ArgType::computer_layout, false}}),
      quick("computer_display_topologies", computer_display_topologies),
      quick("computer_connection_status", computer_connection_status),
      quick("computer_capture_status", computer_capture_status),
      background("start_computer_capture", start_computer_capture, "computer capture worker failed: "),
      background("stop_computer_capture", stop_computer_capture, "computer capture worker failed: "),
  };
}

}  // namespace desktop
