#include "server_dispatch/dispatcher.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/input_session.h"
#include "server_dispatch/message_types.h"
#include "support/json.h"
#include "support/log.h"

namespace server {
namespace {

using support::json;

constexpr std::string_view kTag = "[brisquell] ";
// Outside text longer than this is cut in log lines, so one message cannot flood the log.
constexpr std::size_t kLoggedTextLimit = 200;

constexpr const char* kDeckUnavailable = "Deck buttons are not available on this desktop.";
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

// ---- What the dispatcher answers for a message type no feature serves ----
//
// Each is the answer of a service that is not part of the program: the device learns that it
// is unavailable where the protocol has a way to say so, and nothing changes on this Mac.

void keyboard_unavailable(const CompanionState& state) {
  mark_trackpad_activity(state);
  log_failure("keyboard.event", "remote keyboard worker unavailable: the remote keyboard is not running");
}

void gamepad_mode_unavailable(const CompanionState& state, std::string_view token, const json& message) {
  const bool requested = flag(message, "active");
  broadcast(state, json{{"type", "gamepad.status"},
                        {"targetToken", std::string(token)},
                        {"active", false},
                        {"available", !requested},
                        {"message", requested ? json(kControllerUnavailable) : json(nullptr)}});
}

void clipboard_unavailable(const CompanionState& state, std::string_view token, const json& message) {
  if (!text_field(message, "id") || !text_field(message, "text")) return;
  json push = error_push("clipboard_unavailable", "Clipboard update was rejected");
  push["targetToken"] = std::string(token);
  broadcast(state, push);
}

void button_invoke_unavailable(const CompanionState& state, const json& message) {
  if (!text_field(message, "buttonId")) return;
  broadcast(state, error_push("deck_action_invalid", kDeckUnavailable));
}

// The page switch itself needs nothing but the model; without the deck's store it is not
// saved (it is announced all the same).
void deck_page_select(const CompanionState& state, const json& message) {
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
    profiles = app.profiles;
  }
  broadcast(state, state_patch_message(json{{"profiles", profiles}}));
}

// No media command reaches the system: the music part is pushed as it stands.
void media_control_unavailable(const CompanionState& state, const json& message) {
  const std::string* given = text_field(message, "command");
  support::log_line(kTag, "media.control command=" + loggable(given ? *given : std::string()) + " sent=false");
  MusicState music;
  {
    auto model = state.lock_model();
    music = model->app_state.music;
  }
  broadcast(state, state_patch_message(json{{"music", music}}));
}

void run_unserved_row(const CompanionState& state, std::string_view token, MessageType type, const json& message,
                      bool via_cable) {
  switch (type) {
    case MessageType::device_heartbeat:
      return;
    case MessageType::trackpad_mode:
      set_trackpad_mode(state, token, flag(message, "active"));
      return;
    case MessageType::trackpad_event:
      mark_trackpad_activity(state);
      log_failure("trackpad.event", "trackpad worker unavailable: the trackpad worker is not running");
      return;
    case MessageType::keyboard_event:
      keyboard_unavailable(state);
      return;
    case MessageType::gamepad_mode:
      gamepad_mode_unavailable(state, token, message);
      return;
    case MessageType::gamepad_state:
      log_failure("gamepad.state", kControllerUnavailable);
      return;
    case MessageType::clipboard_update:
      clipboard_unavailable(state, token, message);
      return;
    case MessageType::button_invoke:
      button_invoke_unavailable(state, message);
      return;
    case MessageType::deck_page_select:
      deck_page_select(state, message);
      return;
    case MessageType::media_control:
      media_control_unavailable(state, message);
      return;
    case MessageType::touch_input:
      // The second screen is a cable feature: over a WebSocket touches are ignored.
      if (via_cable) handle_touch_input(state, token, message);
      return;
    default:
      // "blackberry.media.get", the second-screen and camera rows and the linked-computer rows
      // do nothing without their features.
      return;
  }
}

// A parsed message of a paired device to its row.
boost::asio::awaitable<void> dispatch_parsed(const RunContext& ctx, std::string_view token, const json& message,
                                             bool via_cable) {
  const CompanionState& state = ctx.state;
  // A known string "type". "display.usb.request" has no row over a cable.
  std::optional<MessageType> type;
  if (message.is_object()) {
    if (const std::string* name = text_field(message, "type")) type = find_message_type(*name);
  }
  if (!type || (*type == MessageType::display_usb_request && via_cable)) {
    broadcast(state, error_push("unknown_message", "Unsupported message type"));
    co_return;
  }
  // The row of the feature that serves the type, else the answer without it.
  const MessageRow* row = state.features ? state.features->row(message_type_name(*type)) : nullptr;
  try {
    if (row) {
      co_await (*row)(ctx, token, message, via_cable);
    } else {
      run_unserved_row(state, token, *type, message, via_cable);
    }
  } catch (const json::exception& e) {
    // Rows check every member's type before reading it; this catches what slipped through, so
    // one odd message cannot end the session.
    log_failure(message_type_name(*type), e.what());
  }
}

}  // namespace

boost::asio::awaitable<void> handle_client_message(const RunContext& ctx, std::string_view token,
                                                   std::string_view text, bool via_cable) {
  const CompanionState& state = ctx.state;
  // Messages of tokens that are not paired vanish, before any parsing.
  {
    auto model = state.lock_model();
    if (!model->devices_by_token.contains(token)) co_return;
  }
  auto parsed = support::parse_json(text);
  if (!parsed) {
    broadcast(state, error_push("bad_message", "Message must be JSON"));
    co_return;
  }
  co_await dispatch_parsed(ctx, token, *parsed, via_cable);
}

boost::asio::awaitable<void> handle_parsed_client_message(const RunContext& ctx, std::string_view token,
                                                          const json& message, bool via_cable) {
  {
    auto model = ctx.state.lock_model();
    if (!model->devices_by_token.contains(token)) co_return;
  }
  co_await dispatch_parsed(ctx, token, message, via_cable);
}

}  // namespace server
