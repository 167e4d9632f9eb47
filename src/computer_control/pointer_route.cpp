// The send queue of an outgoing session, the pointer route key and the folding of pointer
// messages that wait in a queue or a device's broadcast receiver.
#include "computer_control/session_parts.h"

#include <nlohmann/json.hpp>

#include "support/json.h"

namespace computer_control {

namespace asio = boost::asio;

// ---- The send queue ---------------------------------------------------------------------------

TextQueue::TextQueue(const asio::any_io_executor& ex, std::size_t capacity) : channel_(ex, capacity) {}

bool TextQueue::try_push(std::string text) {
  return channel_.try_send(boost::system::error_code{}, std::move(text));
}

std::optional<std::string> TextQueue::try_pop() {
  std::optional<std::string> out;
  (void)channel_.try_receive([&](boost::system::error_code ec, std::string text) {
    if (!ec) out = std::move(text);
  });
  return out;
}

void TextQueue::drain() {
  while (try_pop()) {
  }
}

void TextQueue::close() { channel_.close(); }

// ---- Pointer route key --------------------------------------------------------------------------

namespace {

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<PointerRouteKey> pointer_route_key(std::string_view text) {
  // Every pointer message names its type in the text; the rest is refused unparsed.
  if (text.find("computer.pointer") == std::string_view::npos) return std::nullopt;
  auto parsed = support::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto type = string_member(*parsed, "type");
  if (!type) return std::nullopt;
  if (*type == "computer.pointer")
    return PointerRouteKey{std::nullopt, string_member(*parsed, "computerId"), string_member(*parsed, "targetToken")};
  if (*type != "computer.route") return std::nullopt;
  auto event = parsed->find("event");
  if (event == parsed->end() || !event->is_object()) return std::nullopt;
  if (string_member(*event, "type") != std::optional<std::string>("computer.pointer")) return std::nullopt;
  auto target = string_member(*parsed, "targetId");
  if (!target) return std::nullopt;
  return PointerRouteKey{std::move(target), string_member(*event, "computerId"),
                         string_member(*parsed, "targetToken")};
}

bool is_pointer_message(std::string_view text) { return pointer_route_key(text).has_value(); }

bool same_pointer_route(std::string_view a, std::string_view b) {
  auto ka = pointer_route_key(a);
  if (!ka) return false;
  auto kb = pointer_route_key(b);
  return kb && *ka == *kb;
}

// ---- Folding ------------------------------------------------------------------------------------

std::pair<std::string, std::optional<std::string>> latest_pointer_before_boundary(std::string text,
                                                                                  TextQueue& queue) {
  auto key = pointer_route_key(text);
  if (!key) return {std::move(text), std::nullopt};
  for (;;) {
    auto next = queue.try_pop();
    if (!next) return {std::move(text), std::nullopt};
    if (pointer_route_key(*next) != key) return {std::move(text), std::move(next)};
    text = std::move(*next);
  }
}

std::pair<std::string, std::optional<std::string>> latest_broadcast_pointer_before_boundary(
    std::string text, support::Broadcast<std::string>::Receiver& receiver,
    const std::function<bool(const support::Broadcast<std::string>::Item&)>& deliverable) {
  using Status = support::Broadcast<std::string>::Status;
  auto key = pointer_route_key(text);
  if (!key) return {std::move(text), std::nullopt};
  for (;;) {
    auto next = receiver.try_recv();
    if (next.status == Status::Lagged) continue;
    if (next.status != Status::Value) return {std::move(text), std::nullopt};
    if (!deliverable(next.item)) continue;
    if (pointer_route_key(*next.item) != key) return {std::move(text), std::string(*next.item)};
    text = *next.item;
  }
}

}  // namespace computer_control
