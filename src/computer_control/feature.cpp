// The feature of the computer sessions: the dispatcher's rows for the messages of linked
// computers, the fold of their pointer messages, and the release of an inbound computer's input
// when its device goes. The rows reach the connections through the state's computer-control
// slot; while it is empty only "client.hello" and "computer.displays.get" answer.
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "computer_control/connections_impl.h"
#include "computer_control/sessions.h"
#include "server/run_context.h"
#include "support/log.h"

namespace computer_control {

namespace asio = boost::asio;

namespace {

constexpr const char* kTag = "[orbalune] ";

using Slot = server::Locked<std::shared_ptr<ComputerConnections>>;

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool sender_is_computer(const server::CompanionState& state, std::string_view token) {
  auto model = state.lock_model();
  auto it = model->devices_by_token.find(std::string(token));
  return it != model->devices_by_token.end() && it->second.platform == "computer";
}

// The opening of the rows that use the connections: the slot's lock (kept for the whole row
// when `hold_slot`), a copy of the handle and the update guard around `body`. Nothing happens
// while the slot is empty.
template <class F>
void with_opening(const server::CompanionState& state, bool hold_slot, F&& body) {
  if (!state.computer_connections) return;
  if (hold_slot) {
    auto slot = state.computer_connections->lock();
    std::shared_ptr<ComputerConnections> c = *slot;
    if (!c) return;
    auto update = c->reset_guard();
    body(*c);
    return;
  }
  std::shared_ptr<ComputerConnections> c = *state.computer_connections->lock();
  if (!c) return;
  auto update = c->reset_guard();
  body(*c);
}

class SessionsFeature final : public server::Feature {
 public:
  explicit SessionsFeature(std::function<DisplayTopology()> local) : local_(std::move(local)) {
    if (!local_) local_ = [] { return local_display_topology(); };
  }

  std::string_view name() const override { return "computer_sessions"; }

  void register_rows(server::RowTable& rows) override {
    rows["client.hello"] = [this](const server::RunContext& ctx, std::string_view token, const nlohmann::json&,
                                  bool) -> asio::awaitable<void> {
      if (sender_is_computer(ctx.state, token)) answer_displays(ctx.state, token);
      co_return;
    };
    rows["computer.displays.get"] = [this](const server::RunContext& ctx, std::string_view token,
                                           const nlohmann::json& message, bool) -> asio::awaitable<void> {
      displays_get(ctx.state, token, message);
      co_return;
    };
    for (const char* type : {"computer.pointer", "computer.button", "computer.scroll", "computer.key",
                             "computer.gesture", "computer.media"}) {
      rows[type] = [](const server::RunContext& ctx, std::string_view token, const nlohmann::json& message,
                      bool) -> asio::awaitable<void> {
        input(ctx.state, token, message);
        co_return;
      };
    }
    for (const char* type : {"computer.control.takeover", "computer.control.release"}) {
      rows[type] = [](const server::RunContext& ctx, std::string_view token, const nlohmann::json& message,
                      bool) -> asio::awaitable<void> {
        control(ctx.state, token, message);
        co_return;
      };
    }
    rows["computer.layout"] = [](const server::RunContext& ctx, std::string_view token,
                                 const nlohmann::json& message, bool) -> asio::awaitable<void> {
      shared_layout(ctx.state, token, message);
      co_return;
    };
    rows["computer.peers"] = [](const server::RunContext& ctx, std::string_view token,
                                const nlohmann::json& message, bool) -> asio::awaitable<void> {
      with_opening(ctx.state, false, [&](ComputerConnections& c) {
        if (auto inbound = c.inbound_id_for_token(token)) c.accept_roster(*inbound, message);
      });
      co_return;
    };
    rows["computer.route"] = [](const server::RunContext& ctx, std::string_view token,
                                const nlohmann::json& message, bool) -> asio::awaitable<void> {
      route(ctx.state, token, message);
      co_return;
    };
  }

  void on_token_released(const server::CompanionState& state, std::string_view token,
                         server::ReleaseReason) override {
    if (!state.computer_connections) return;
    std::shared_ptr<ComputerConnections> connections = *state.computer_connections->lock();
    if (connections) connections->release_input(token);
  }

  bool is_pointer_message(std::string_view text) const override { return computer_control::is_pointer_message(text); }
  bool same_pointer_route(std::string_view a, std::string_view b) const override {
    return computer_control::same_pointer_route(a, b);
  }

 private:
  void answer_displays(const server::CompanionState& state, std::string_view token) const {
    server::broadcast(state, nlohmann::json{{"type", "computer.displays"},
                                            {"targetToken", std::string(token)},
                                            {"topology", sorted_json(to_json(local_()))}});
  }

  void displays_get(const server::CompanionState& state, std::string_view token,
                    const nlohmann::json& message) const {
    if (!sender_is_computer(state, token)) return;
    if (auto t = message.find("topology"); t != message.end()) {
      if (auto topology = topology_from_json(*t)) {
        with_opening(state, true, [&](ComputerConnections& c) { c.update_inbound_topology(token, *topology); });
      }
    }
    answer_displays(state, token);
  }

  static void input(const server::CompanionState& state, std::string_view token, const nlohmann::json& message) {
    with_opening(state, true, [&](ComputerConnections& c) { input_row(c, token, message); });
  }

  static void input_row(ComputerConnections& c, std::string_view token, const nlohmann::json& message) {
    auto inbound = c.inbound_id_for_token(token);
    if (!inbound) return;
    const std::string source = string_member(message, "computerId").value_or(*inbound);
    if (!c.source_is_vouched_by(source, *inbound)) return;
    const std::string owner_key = source == *inbound ? std::string(token) : remote_source(source);
    if (auto applied = c.receive_remote_input(source, owner_key, message); !applied)
      support::log_line(kTag, "computer input rejected: " + support::escape(applied.error()));
  }

  static void control(const server::CompanionState& state, std::string_view token, const nlohmann::json& message) {
    with_opening(state, true, [&](ComputerConnections& c) { control_row(c, token, message); });
  }

  static void control_row(ComputerConnections& c, std::string_view token, const nlohmann::json& message) {
    auto inbound = c.inbound_id_for_token(token);
    if (!inbound) return;
    auto source = string_member(message, "computerId");
    if (!source || !c.source_is_vouched_by(*source, *inbound)) return;
    if (string_member(message, "type") == std::optional<std::string>("computer.control.takeover"))
      c.request_fallback();
    else
      c.release_remote_owner(*source);
  }

  static void shared_layout(const server::CompanionState& state, std::string_view token,
                            const nlohmann::json& message) {
    with_opening(state, false, [&](ComputerConnections& c) { layout_row(c, token, message); });
  }

  static void layout_row(ComputerConnections& c, std::string_view token, const nlohmann::json& message) {
    auto inbound = c.inbound_id_for_token(token);
    if (!inbound) return;
    if (string_member(message, "computerId") != inbound) return;
    auto name = string_member(message, "computerName");
    auto l = message.find("layout");
    if (!name || l == message.end()) return;
    auto layout = layout_from_json(*l);
    if (!layout) return;
    if (auto accepted = c.accept_layout(*inbound, *name, *layout); !accepted)
      support::log_line(kTag, "shared arrangement rejected: " + support::escape(accepted.error()));
  }

  static void route(const server::CompanionState& state, std::string_view token, const nlohmann::json& message) {
    with_opening(state, false, [&](ComputerConnections& c) {
      if (auto inbound = c.inbound_id_for_token(token)) c.relay_route(*inbound, message, true);
    });
  }

  std::function<DisplayTopology()> local_;
};

}  // namespace

void attach_computer_control(const server::CompanionState& state, std::shared_ptr<ComputerConnections> connections) {
  connections->set_broadcaster(state.broadcast_tx);
  if (state.computer_connections) *state.computer_connections->lock() = std::move(connections);
}

std::shared_ptr<server::Feature> feature(std::function<DisplayTopology()> local_topology) {
  return std::make_shared<SessionsFeature>(std::move(local_topology));
}

}  // namespace computer_control
