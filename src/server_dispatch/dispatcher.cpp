#include "server_dispatch/dispatcher.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server_dispatch/blocking.h"
#include "server_dispatch/input_session.h"
#include "server_dispatch/message_types.h"
#include "server_dispatch/services.h"
#include "support/json.h"
#include "support/log.h"

namespace server {
namespace {

using support::json;
using Services = std::shared_ptr<const DispatchServices>;

constexpr std::string_view kTag = "[brisquell] ";
// Outside text longer than this is cut in log lines, so one message cannot flood the log.
constexpr std::size_t kLoggedTextLimit = 200;

constexpr const char* kDeckUnavailable = "Deck buttons are not available on this desktop.";
constexpr const char* kDeckActionsUnavailable = "deck actions are not available on this desktop";
constexpr const char* kControllerUnavailable = "virtual controller worker is unavailable";

// Outside text made fit for one log line: escaped, and cut when long.
std::string loggable(std::string_view outside) {
  if (outside.size() <= kLoggedTextLimit) return support::escape(outside);
  return support::escape(outside.substr(0, kLoggedTextLimit)) + "... (" + std::to_string(outside.size()) + " bytes)";
}

void log_failure(std::string_view what, std::string_view error) {
  support::log_line(kTag, std::string(what) + " failed: " + loggable(error));
}

// A flag is true only when the member is the JSON literal true.
bool flag(const json& message, std::string_view key) {
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

// A member that is a JSON string, or null.
const std::string* text_field(const json& message, std::string_view key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

json error_push(std::string code, std::string text) {
  return json{{"type", "error"}, {"code", std::move(code)}, {"message", std::move(text)}};
}

// ---- Rows ----

void trackpad_event(const CompanionState& state, std::string_view token, const json& message) {
  mark_trackpad_activity(state);
  support::Status handled = state.trackpad_input ? state.trackpad_input->handle(message, token)
                                                 : support::fail("trackpad worker unavailable: the trackpad worker is not running");
  if (!handled) log_failure("trackpad.event", handled.error());
}

void keyboard_event(const CompanionState& state, const Services& services, const json& message) {
  mark_trackpad_activity(state);
  support::Status handled = services->keyboard_event
                                ? services->keyboard_event(message)
                                : support::fail("remote keyboard worker unavailable: the remote keyboard is not running");
  if (!handled) log_failure("keyboard.event", handled.error());
}

void gamepad_state(const CompanionState& state, std::string_view token, const json& message) {
  support::Status handled =
      state.gamepad_input ? state.gamepad_input->handle(message, token) : support::fail(kControllerUnavailable);
  if (!handled) log_failure("gamepad.state", handled.error());
}

boost::asio::awaitable<void> gamepad_mode(const CompanionState& state, std::string_view token, const json& message) {
  const bool requested = flag(message, "active");
  bool available = true;
  std::optional<std::string> problem;
  if (requested) {
    gamepad::GamepadInputHandle gamepad = state.gamepad_input;
    if (!gamepad) {
      available = false;
      problem = kControllerUnavailable;
    } else {
      auto activate = [gamepad, owner = std::string(token)] { return gamepad->activate(owner); };
      auto outcome = co_await run_blocking(activate);
      if (!outcome) {
        available = false;
        problem = "virtual controller task failed: " + outcome.error();
      } else if (!*outcome) {
        available = false;
        problem = outcome->error();
      }
    }
  } else if (state.gamepad_input) {
    state.gamepad_input->deactivate(token);
  }
  broadcast(state, json{{"type", "gamepad.status"},
                        {"targetToken", std::string(token)},
                        {"active", requested && available},
                        {"available", available},
                        {"message", problem ? json(*problem) : json(nullptr)}});
}

boost::asio::awaitable<void> clipboard_update(const CompanionState& state, std::string_view token,
                                              const json& message) {
  const std::string* id = text_field(message, "id");
  const std::string* text = text_field(message, "text");
  if (!id || !text) co_return;
  const std::string* given_source = text_field(message, "source");
  std::string source = given_source ? *given_source : "desktop";

  support::Status applied = support::fail("clipboard_unavailable");
  if (clipboard::ClipboardBridgeHandle bridge = state.clipboard_bridge) {
    // The bridge waits up to 600 ms for its thread; that wait stays off the session's task.
    auto apply = [bridge, id = *id, text = *text, source] { return bridge->apply_remote(id, text, source); };
    auto outcome = co_await run_blocking(apply);
    if (outcome) applied = std::move(*outcome);
  }
  if (applied) co_return;
  json push = error_push(applied.error(), "Clipboard update was rejected");
  push["targetToken"] = std::string(token);
  broadcast(state, push);
}

boost::asio::awaitable<void> button_invoke(const CompanionState& state, const Services& services,
                                           const json& message) {
  const std::string* button_id = text_field(message, "buttonId");
  if (!button_id) co_return;

  support::Result<std::vector<DeckAction>> actions = support::fail(kDeckUnavailable);
  MusicState music;
  ObsState obs;
  std::vector<Profile> profiles;
  std::string active_profile_id;
  {
    auto model = state.lock_model();
    if (services->invoke_button) actions = services->invoke_button(*model, *button_id);
    // Copied whatever the outcome, so the patch shows any page or profile switch just applied.
    music = model->app_state.music;
    obs = model->app_state.obs;
    profiles = model->app_state.profiles;
    active_profile_id = model->app_state.active_profile_id;
  }
  if (!actions) {
    broadcast(state, error_push("deck_action_invalid", actions.error()));
    co_return;
  }
  for (const DeckAction& action : *actions) {
    support::Status done = support::fail(std::string("deck action worker failed: ") + kDeckActionsUnavailable);
    if (services->execute_deck_action) {
      auto execute = [services, action] { return services->execute_deck_action(action); };
      auto outcome = co_await run_blocking(execute);
      done = outcome ? std::move(*outcome) : support::fail("deck action worker failed: " + outcome.error());
    }
    if (!done) broadcast(state, error_push("deck_action_failed", done.error()));
  }
  broadcast(state, state_patch_message(json{{"music", music},
                                            {"obs", obs},
                                            {"profiles", profiles},
                                            {"activeProfileId", active_profile_id}}));
}

void deck_page_select(const CompanionState& state, const Services& services, const json& message) {
  const std::string* page_id = text_field(message, "pageId");
  if (!page_id) return;
  std::vector<Profile> profiles;
  {
    auto model = state.lock_model();
    AppState& app = model->app_state;
    Profile* active = nullptr;
    for (Profile& p : app.profiles) {
      if (p.id == app.active_profile_id) {
        active = &p;
        break;
      }
    }
    if (!active) return;
    bool has_page = false;
    for (const DeckPage& page : active->pages) has_page = has_page || page.id == *page_id;
    if (!has_page) return;
    active->active_page_id = *page_id;
    // A failed save leaves the switch in memory; it is announced all the same.
    if (services->save_deck_config) (void)services->save_deck_config(*model);
    profiles = app.profiles;
  }
  broadcast(state, state_patch_message(json{{"profiles", profiles}}));
}

boost::asio::awaitable<void> media_control(const CompanionState& state, const Services& services,
                                           const json& message) {
  const std::string* given = text_field(message, "command");
  const std::string command = given ? *given : std::string();

  bool delivered = false;
  if (services->send_media_command) {
    auto send = [services, command] { return services->send_media_command(command); };
    auto outcome = co_await run_blocking(send);
    delivered = outcome && *outcome;
  }
  support::log_line(kTag, "media.control command=" + loggable(command) + " sent=" + (delivered ? "true" : "false"));

  if (delivered) {
    media::NowPlaying reading;
    reading.source = "macos";  // the "not available" reading, kept when the read fails
    if (services->read_now_playing) {
      auto read = [services] { return services->read_now_playing(); };
      auto outcome = co_await run_blocking(read);
      if (outcome) reading = std::move(*outcome);
    }
    if (services->apply_now_playing) {
      const bool enhance = co_await services->apply_now_playing(state, reading);
      if (enhance && services->schedule_artwork_enhancement) services->schedule_artwork_enhancement(state, reading);
    }
    co_return;
  }

  MusicState music;
  {
    auto model = state.lock_model();
    if (services->handle_media) services->handle_media(*model, command);
    music = model->app_state.music;
  }
  broadcast(state, state_patch_message(json{{"music", music}}));
}

void blackberry_media_get(const CompanionState& state, std::string_view token, const Services& services) {
  if (!services->blackberry_media_state) return;
  json reply;
  {
    auto model = state.lock_model();
    reply = services->blackberry_media_state(model->app_state.music, model->app_state.lyrics, token);
  }
  broadcast(state, reply);
}

boost::asio::awaitable<void> run_row(const CompanionState& state, std::string_view token, MessageType type,
                                     const json& message, bool via_cable, const Services& services) {
  switch (type) {
    case MessageType::device_heartbeat:
      co_return;
    case MessageType::trackpad_mode:
      set_trackpad_mode(state, token, flag(message, "active"));
      co_return;
    case MessageType::trackpad_event:
      trackpad_event(state, token, message);
      co_return;
    case MessageType::keyboard_event:
      keyboard_event(state, services, message);
      co_return;
    case MessageType::gamepad_mode:
      co_await gamepad_mode(state, token, message);
      co_return;
    case MessageType::gamepad_state:
      gamepad_state(state, token, message);
      co_return;
    case MessageType::clipboard_update:
      co_await clipboard_update(state, token, message);
      co_return;
    case MessageType::button_invoke:
      co_await button_invoke(state, services, message);
      co_return;
    case MessageType::deck_page_select:
      deck_page_select(state, services, message);
      co_return;
    case MessageType::media_control:
      co_await media_control(state, services, message);
      co_return;
    case MessageType::blackberry_media_get:
      blackberry_media_get(state, token, services);
      co_return;
    case MessageType::touch_input:
      // The second screen is a cable feature: over a WebSocket touches are ignored.
      if (via_cable) handle_touch_input(state, token, message);
      co_return;
    default:
      break;
  }
  if (is_second_screen_or_camera_type(type)) {
    if (services->second_screen_and_camera_rows) {
      co_await services->second_screen_and_camera_rows(state, token, type, message, via_cable);
    }
  } else if (is_linked_computer_type(type)) {
    if (services->linked_computer_rows) co_await services->linked_computer_rows(state, token, type, message, via_cable);
  }
}

}  // namespace

boost::asio::awaitable<void> handle_client_message(const CompanionState& state, std::string_view token,
                                                   std::string_view text, bool via_cable) {
  // 1-2. Messages of tokens that are not paired vanish, before any parsing.
  {
    auto model = state.lock_model();
    if (!model->devices_by_token.contains(std::string(token))) co_return;
  }
  // 3. JSON.
  auto parsed = support::parse_json(text);
  if (!parsed) {
    broadcast(state, error_push("bad_message", "Message must be JSON"));
    co_return;
  }
  const json& message = *parsed;
  // 4. A known string "type". "display.usb.request" has no row over a cable.
  std::optional<MessageType> type;
  if (message.is_object()) {
    if (const std::string* name = text_field(message, "type")) type = find_message_type(*name);
  }
  if (!type || (*type == MessageType::display_usb_request && via_cable)) {
    broadcast(state, error_push("unknown_message", "Unsupported message type"));
    co_return;
  }
  // 5. The row.
  const Services services = dispatch_services();
  try {
    co_await run_row(state, token, *type, message, via_cable, services);
  } catch (const json::exception& e) {
    // Rows check every member's type before reading it; this catches what slipped through, so
    // one odd message cannot end the session.
    log_failure(message_type_name(*type), e.what());
  }
}

}  // namespace server
