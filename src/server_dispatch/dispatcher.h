// The client message dispatcher: every JSON text message of a paired phone, tablet or linked
// computer, from a WebSocket session or a cable session, is handled here. Only session code
// includes this header (it pulls in Asio's awaitable).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "server/feature.h"
#include "server/run_context.h"

namespace server {

// Handles one client message of the device holding `token`: messages of a token that is not
// paired vanish; text that is not JSON is answered with the "bad_message" error, JSON without
// a known string "type" with "unknown_message", both addressed to the sender alone
// ("targetToken"); everything else goes to its row. Completes when
// the row has finished, blocking work included, so a caller that awaits each message before
// reading the next keeps one connection's messages in order. `via_cable` is true for cable
// sessions. The arguments must stay valid until the call completes (await it at once).
// Every type's row belongs to the feature that owns it, which answers also while its worker is
// not running; a known type no feature of the program owns (the device heartbeat) is ignored.
boost::asio::awaitable<void> handle_client_message(const RunContext& ctx, std::string_view token,
                                                   std::string_view text, bool via_cable);

// The same for a message its session has already read as JSON (with support::parse_json), so
// the text is not parsed twice.
boost::asio::awaitable<void> handle_parsed_client_message(const RunContext& ctx, std::string_view token,
                                                          const nlohmann::json& message, bool via_cable);

}  // namespace server
