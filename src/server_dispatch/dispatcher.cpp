#include "server_dispatch/dispatcher.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/message_types.h"
#include "support/json.h"
#include "support/log.h"

namespace server {
namespace {

using support::json;

constexpr std::string_view kTag = "[brisquell] ";
// Outside text longer than this is cut in log lines, so one message cannot flood the log.
constexpr std::size_t kLoggedTextLimit = 200;

// Outside text made fit for one log line: escaped, and cut when long.
std::string loggable(std::string_view outside) {
  if (outside.size() <= kLoggedTextLimit) return support::escape(outside);
  return support::escape(outside.substr(0, kLoggedTextLimit)) + "... (" + std::to_string(outside.size()) + " bytes)";
}

void log_failure(std::string_view what, std::string_view error) {
  support::log_line(kTag, std::string(what) + " failed: " + loggable(error));
}

// A member that is a JSON string, or null.
const std::string* text_field(const json& message, std::string_view key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// An error about the sender's own message: addressed to the sender alone, so one device's
// garbage never fills the other devices' queues.
json error_push(std::string code, std::string text, std::string_view sender) {
  return json{{"type", "error"}, {"code", std::move(code)}, {"message", std::move(text)}, {"targetToken", sender}};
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
    broadcast(state, error_push("unknown_message", "Unsupported message type", token));
    co_return;
  }
  // The row of the feature that owns the type. A type no feature of this program owns (the
  // device heartbeat, the rows of features left out) changes nothing and sends nothing.
  const MessageRow* row = state.features ? state.features->row(message_type_name(*type)) : nullptr;
  if (!row) co_return;
  try {
    co_await (*row)(ctx, token, message, via_cable);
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
    broadcast(state, error_push("bad_message", "Message must be JSON", token));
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
