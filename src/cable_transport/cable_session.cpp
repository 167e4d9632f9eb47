#include "cable_transport/cable_session.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "cable_transport/cable_auth.h"
#include "cable_transport/cable_diagnostics.h"
#include "cable_transport/cable_frame.h"
#include "media_transport/media_transport.h"
#include "server/config.h"
#include "server/touch_input.h"
#include "server_dispatch/dispatcher.h"
#include "server_dispatch/input_session.h"
#include "server_net/registry.h"
#include "support/async_wait.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/random.h"
#include "support/ready_flag.h"
#include "transport_security/fast_lane.h"
#include "server/run_context.h"

namespace cable_transport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using server::BinaryChannel;
using server::TextChannel;

namespace {

constexpr std::string_view kUsbTag = "[orbalune-usb] ";
constexpr std::string_view kInputTag = "[orbalune-usb-input] ";
constexpr std::string_view kKeepalive = R"({"type":"transport.keepalive"})";
constexpr std::string_view kPairingRequired = R"({"type":"usb.pairing_required"})";
constexpr std::string_view kDeviceRevoked = R"({"type":"device.revoked"})";

Payload bytes_of(std::string_view text) { return Payload(text.begin(), text.end()); }

std::string_view text_of(const Payload& p) { return {reinterpret_cast<const char*>(p.data()), p.size()}; }

// The member `key` when it is a string.
const std::string* string_member(const support::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_true_member(const support::json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool has_type(const support::json& message, std::string_view type) {
  const std::string* t = string_member(message, "type");
  return t != nullptr && *t == type;
}

// Where each wait of a session starts looking, so that no event source starves another.
class FairStart {
 public:
  FairStart() {
    std::array<std::uint8_t, 8> seed{};
    support::random_fill(seed);
    for (auto b : seed) state_ = (state_ << 8) | b;
    if (state_ == 0) state_ = 0x9E3779B97F4A7C15ull;
  }
  std::size_t next(std::size_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::size_t>(state_ % n);
  }

 private:
  std::uint64_t state_ = 0;
};

// Ends the task (operation_aborted, thrown from here) when its cancellation was requested.
// The session turns the runtime's own check at every co_await off (see run_cable_session) and
// looks at its wait points instead.
asio::awaitable<void> end_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Waits for the first of up to five event sources (unused places are null) and a deadline;
// may also return early, so callers look again. A source may wake the wait from any thread; the
// session resumes on its own executor, so it needs no strand of its own. Cancellation of the
// session's task ends the wait with operation_aborted (thrown). The session's one waiter keeps
// its timer armed from one wait to the next, so a session that wakes for every packet sets no
// timer up and cancels none.
using WaitSources = std::array<support::ReadyNotifier*, 5>;
asio::awaitable<void> wait_for_event(support::Waiter& waiter, WaitSources sources,
                                     std::optional<Clock::time_point> deadline) {
  co_await end_if_cancelled();
  auto waiting = waiter.wait_any(sources, deadline);
  (void)co_await std::move(waiting);
}

// Ready from the moment its timer reaches the time it was armed for until it is armed again.
// A running session waits on it instead of arming a timer of its own for every wait: its
// deadline (the next keep-alive) moves only once per period, so a session that wakes for every
// packet does not set the runtime's timer again each time.
class TickClock {
 public:
  explicit TickClock(const asio::any_io_executor& executor)
      : timer_(executor), due_(std::make_shared<support::ReadyFlag>()) {}
  ~TickClock() { timer_.cancel(); }

  void arm(Clock::time_point at) {
    const std::uint64_t generation = due_->clear();
    timer_.expires_at(at);
    // A completion of an earlier arming that was already on its way when this one began sets
    // nothing: it would leave the clock ready long before its time.
    timer_.async_wait([due = due_, generation](const boost::system::error_code& ec) {
      if (!ec) due->set(generation);
    });
  }
  support::ReadyNotifier& due() { return *due_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<support::ReadyFlag> due_;  // shared with a pending wait of the timer, which may outlive it
};

// Revokes the fast-lane sessions of an Android cable session when it ends.
class CableFastLaneGuard {
 public:
  CableFastLaneGuard(server::CompanionState state, std::string connection_id)
      : state_(std::move(state)), connection_id_(std::move(connection_id)) {}
  CableFastLaneGuard(const CableFastLaneGuard&) = delete;
  CableFastLaneGuard& operator=(const CableFastLaneGuard&) = delete;
  ~CableFastLaneGuard() {
    if (state_.fast_lanes) state_.fast_lanes->revoke_connection(connection_id_);
  }
  const std::string& connection_id() const { return connection_id_; }

 private:
  server::CompanionState state_;
  std::string connection_id_;
};

struct InputCounts {
  std::uint64_t move = 0, click = 0, scroll = 0, button = 0, contact = 0;
  bool any() const { return move || click || scroll || button || contact; }
};

// One session. Members are released in the reverse of their order here, which is the order a
// session lets go of what it holds: receivers, fast lane, diagnostics count,
// connection registration, then the state copy and the two channel ends.
class Session {
 public:
  Session(server::RunContext ctx, PayloadReceiver incoming, PayloadSender outgoing, std::string platform,
          CableSessionTimings timings)
      : incoming_(std::move(incoming)),
        outgoing_(std::move(outgoing)),
        ctx_(std::move(ctx)),
        state_(ctx_.state),
        platform_(std::move(platform)),
        timings_(timings) {}

  asio::awaitable<void> run() {
    waiter_.emplace(co_await asio::this_coro::executor);
    auto access = co_await open();
    if (!access) co_return;
    const bool admitted = co_await admit(std::move(*access));
    if (!admitted) co_return;
    co_await serve();
  }

 private:
  // ---- Sending ----

  asio::awaitable<bool> send_payload(Payload payload) {
    if (payload.size() > kMaxFramePayload) {
      // No link can frame it, and a device that met such a length would drop the link.
      support::log_line(kUsbTag, "dropping " + std::to_string(payload.size()) +
                                     "-byte payload above the cable frame limit for " + support::escape(platform_));
      co_return true;
    }
    co_await end_if_cancelled();
    co_return co_await outgoing_.send(std::move(payload));
  }
  asio::awaitable<bool> send_text(std::string_view text) { co_return co_await send_payload(bytes_of(text)); }

  // The snapshot, then what the features send a device first (the latest clipboard entry, ...).
  asio::awaitable<bool> send_snapshot_and_first_texts() {
    const bool snapshot_sent = co_await send_text(cable_snapshot(state_));
    if (!snapshot_sent) co_return false;
    if (!state_.features) co_return true;
    for (const auto& text : state_.features->session_open(state_, token_)) {
      const bool sent = co_await send_text(text);
      if (!sent) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> send_fast_lane_offer() {
    auto offer = state_.fast_lanes->issue(token_, fast_lane_->connection_id());
    offer.port = ctx_.ports.fast_lane;
    const support::json ready = transport_security::transport_ready_message(offer, "usb");
    bool sent = co_await send_json(outgoing_, ready);
    if (sent) last_offer_ = support::steady_now();
    co_return sent;
  }

  // ---- Opening and authentication ----

  asio::awaitable<std::optional<CableAccess>> open() {
    // The first payload, within its time.
    const auto deadline = Clock::now() + timings_.first_payload;
    std::optional<Payload> first;
    for (;;) {
      auto r = incoming_.try_recv();
      if (r.status == PayloadReceiver::Status::closed) co_return std::nullopt;
      if (r.status == PayloadReceiver::Status::value) {
        first = std::move(r.payload);
        break;
      }
      if (Clock::now() >= deadline) co_return std::nullopt;
      co_await wait_for_event(*waiter_, WaitSources{&incoming_, nullptr, nullptr, nullptr, nullptr}, deadline);
    }
    // It must be a JSON "client.hello", nothing else.
    if (is_media_payload(*first)) co_return std::nullopt;
    auto parsed = support::parse_json(text_of(*first));
    if (!parsed || !has_type(*parsed, "client.hello")) co_return std::nullopt;
    hello_ = std::move(*parsed);

    // The hello's token and the device's name.
    std::optional<std::string> token;
    const std::string* given_token = string_member(hello_, "token");
    if (given_token != nullptr) token = *given_token;
    const std::string* given_name = string_member(hello_, "deviceName");
    if (given_name != nullptr) device_name_ = *given_name;

    // Admitted at once?
    // Named first: GCC 12 destroys temporaries of a co_await expression wrongly.
    auto authenticating = authenticate_cable(ctx_, token, device_name_, platform_);
    auto access = co_await std::move(authenticating);
    if (access) co_return access;

    // If not, tell the device why, then keep trying for a while.
    const bool without_token = !token || token->empty();
    const bool told = co_await send_text(without_token ? kPairingRequired : kDeviceRevoked);
    if (!told) co_return std::nullopt;
    co_return co_await authentication_wait();
  }

  enum class AuthEvent { none, retry, tick, payload, closed };

  // The first ready event of an authentication cycle, looked at from a random one on; a
  // payload is taken (and dropped) here.
  AuthEvent poll_auth_event(Clock::time_point now, Clock::time_point retry_at, Clock::time_point next_tick) {
    const std::size_t first = fair_.next(3);
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t which = (first + k) % 3;
      if (which == 0 && now >= retry_at) return AuthEvent::retry;
      if (which == 1 && now >= next_tick) return AuthEvent::tick;
      if (which == 2) {
        auto r = incoming_.try_recv();
        if (r.status == PayloadReceiver::Status::closed) return AuthEvent::closed;
        if (r.status == PayloadReceiver::Status::value) return AuthEvent::payload;
      }
    }
    return AuthEvent::none;
  }

  asio::awaitable<std::optional<CableAccess>> authentication_wait() {
    const auto start = Clock::now();
    const auto deadline = start + timings_.auth_wait;
    auto next_tick = start;  // the first tick at once; missed ticks are made up at once
    // Each cycle starts a fresh quiet period, then takes the first of: its end (a retry),
    // the next tick, the next payload.
    auto retry_at = start + timings_.auth_retry;
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) co_return std::nullopt;
      const AuthEvent event = poll_auth_event(now, retry_at, next_tick);
      if (event == AuthEvent::closed) co_return std::nullopt;
      if (event == AuthEvent::none) {
        const auto until = std::min(std::min(retry_at, next_tick), deadline);
        co_await wait_for_event(*waiter_, WaitSources{&incoming_, nullptr, nullptr, nullptr, nullptr}, until);
        continue;
      }
      if (event == AuthEvent::retry) {
        auto authenticating = authenticate_cable(ctx_, std::nullopt, device_name_, platform_);
        std::optional<CableAccess> access = co_await std::move(authenticating);
        if (access.has_value()) co_return access;
      } else if (event == AuthEvent::tick) {
        next_tick += timings_.tick;
        const bool sent = co_await send_text(kKeepalive);
        if (!sent) co_return std::nullopt;
      }
      retry_at = Clock::now() + timings_.auth_retry;
    }
  }

  // ---- Admission ----

  asio::awaitable<bool> admit(CableAccess access) {
    token_ = std::move(access.token);
    // The hello goes to the dispatcher, keys in ascending order.
    const std::string hello_text = support::dump_compact(hello_);
    co_await server::handle_client_message(ctx_, token_, hello_text, true);
    // What a device learns first: "usb.paired" (new pairings), the snapshot, the clipboard.
    // Nothing is registered yet when a send fails.
    if (access.paired_message.has_value()) {
      const bool sent = co_await send_text(*access.paired_message);
      if (!sent) co_return false;
    }
    const bool first_sent = co_await send_snapshot_and_first_texts();
    if (!first_sent) co_return false;
    // Registration, the diagnostics count, and on Android the fast-lane connection.
    connection_.emplace(server::register_connection(state_, token_, server::ConnectionKind::cable));
    active_.emplace(ActiveCableSession::begin(platform_));
    if (platform_ == "android" && state_.fast_lanes) fast_lane_.emplace(state_, "cable-" + support::uuid_v4());
    // The heartbeat rule and the clocks of staleness and offers start now.
    cable_heartbeat_ = is_true_member(hello_, "cableHeartbeat");
    last_received_ = support::steady_now();
    last_offer_ = last_received_;
    // The fast-lane offer (Android).
    if (fast_lane_.has_value()) {
      const bool offered = co_await send_fast_lane_offer();
      if (!offered) co_return false;
    }
    // The pushes, media and revocations: only what is sent from now on reaches this session.
    broadcast_rx_ = state_.broadcast_tx.subscribe();
    binary_rx_ = state_.binary_messages(token_);
    revoked_rx_ = state_.revoked_tokens.subscribe();
    // The first tick at once; the input counters when asked for.
    next_tick_ = Clock::now();
    tick_clock_.emplace(co_await asio::this_coro::executor);
    tick_clock_->arm(next_tick_);
    input_diagnostics_ = input_diagnostics_enabled();
    co_return true;
  }

  // ---- Running ----

  enum class EventKind { none, incoming, broadcast, binary, revoked, tick };
  struct Event {
    EventKind kind = EventKind::none;
    PayloadReceiver::Recv incoming;
    TextChannel::Recv text;  // broadcast or revoked
    BinaryChannel::Recv binary;
  };

  // The first ready event, looked at from a random source on, so none starves another.
  Event poll_event() {
    Event e;
    const std::size_t first = fair_.next(5);
    for (std::size_t k = 0; k < 5; ++k) {
      const std::size_t which = (first + k) % 5;
      if (which == 0) {
        e.incoming = incoming_.try_recv();
        if (e.incoming.status != PayloadReceiver::Status::empty) e.kind = EventKind::incoming;
      } else if (which == 1) {
        e.text = broadcast_rx_.try_recv();
        if (e.text.status != TextChannel::Status::Empty) e.kind = EventKind::broadcast;
      } else if (which == 2) {
        e.binary = binary_rx_.try_recv();
        if (e.binary.status != BinaryChannel::Status::Empty) e.kind = EventKind::binary;
      } else if (which == 3) {
        if (!revoked_open_) continue;
        e.text = revoked_rx_.try_recv();
        if (e.text.status != TextChannel::Status::Empty) e.kind = EventKind::revoked;
      } else if (Clock::now() >= next_tick_) {
        e.kind = EventKind::tick;
      }
      if (e.kind != EventKind::none) return e;
    }
    return e;
  }

  asio::awaitable<void> serve() {
    for (;;) {
      Event event = poll_event();
      bool go_on = true;
      if (event.kind == EventKind::none) {
        WaitSources sources{&incoming_, &broadcast_rx_, &binary_rx_, revoked_open_ ? &revoked_rx_ : nullptr,
                            &tick_clock_->due()};
        co_await wait_for_event(*waiter_, sources, std::nullopt);
        continue;
      }
      if (event.kind == EventKind::incoming) {
        if (event.incoming.status == PayloadReceiver::Status::closed) co_return;
        go_on = co_await on_incoming(std::move(event.incoming.payload));
      } else if (event.kind == EventKind::broadcast) {
        go_on = co_await on_broadcast(event.text);
      } else if (event.kind == EventKind::binary) {
        go_on = co_await on_binary(event.binary);
      } else if (event.kind == EventKind::revoked) {
        go_on = co_await on_revoked(event.text);
      } else {
        go_on = co_await on_tick();
      }
      if (!go_on) co_return;
    }
  }

  asio::awaitable<bool> on_incoming(Payload payload) {
    if (is_media_payload(payload)) {
      last_received_ = support::steady_now();
      handle_media(payload);
      co_return true;
    }
    const std::string_view text = text_of(payload);
    auto parsed = support::parse_json(text);
    if (!parsed) {
      // Not JSON: the dispatcher answers it, unless it is not even UTF-8, which is dropped.
      if (!server::is_valid_utf8(text)) co_return true;
      co_await server::handle_client_message(ctx_, token_, text, true);
      co_return true;
    }
    last_received_ = support::steady_now();
    const std::string* type = string_member(*parsed, "type");
    if (type != nullptr) {
      if (*type == "client.hello") co_return co_await renew(text, *parsed);
      if (input_diagnostics_ && *type == "trackpad.event") count_input(*parsed);
      if (*type == "asset.request") co_return co_await answer_asset(*parsed);
    }
    co_await server::handle_parsed_client_message(ctx_, token_, *parsed, true);
    co_return true;
  }

  // Camera video and microphone audio go to the feature that takes them; touches to the
  // second screen.
  void handle_media(const Payload& payload) {
    {
      auto model = state_.lock_model();
      if (!model->devices_by_token.contains(token_)) return;
    }
    // Read in place: the consumers take the packet's payload as a view.
    auto packet = media_transport::MediaPacketView::decode(payload.bytes());
    if (!packet) return;
    switch (packet->kind) {
      case media_transport::kKindCameraVideo:
      case media_transport::kKindMicrophone:
        if (state_.features)
          (void)state_.features->media_packet(ctx_, token_, packet->kind, packet->sequence, packet->payload, true);
        return;
      case media_transport::kKindTouch: {
        auto touch = support::parse_json(
            std::string_view(reinterpret_cast<const char*>(packet->payload.data()), packet->payload.size()));
        if (!touch || !state_.features) return;
        if (auto touches = state_.features->services().find<server::TouchInput>()) touches->touch(token_, *touch);
        return;
      }
      default:
        return;
    }
  }

  void count_input(const support::json& message) {
    const std::string* event = string_member(message, "event");
    if (event == nullptr) return;
    if (*event == "move") ++counts_.move;
    else if (*event == "click") ++counts_.click;
    else if (*event == "scroll") ++counts_.scroll;
    else if (*event == "button") ++counts_.button;
    else if (*event == "contact") ++counts_.contact;
  }

  asio::awaitable<bool> answer_asset(const support::json& request) {
    const std::string* given = string_member(request, "assetId");
    const std::string id = given ? *given : std::string();
    support::json reply = support::json::object();
    reply["type"] = "asset.response";
    reply["assetId"] = id;
    auto asset = cable_asset(state_, id);
    if (!asset) {
      reply["error"] = "not_found";
    } else {
      static const std::vector<std::uint8_t> kNoBytes;
      const auto& bytes = asset->data ? *asset->data : kNoBytes;
      // Base64 grows the bytes by a third; an answer no frame could carry says so instead.
      if ((bytes.size() + 2) / 3 * 4 + asset->content_type.size() + id.size() + 128 > kMaxFramePayload) {
        reply["error"] = "too_large";
      } else {
        reply["contentType"] = asset->content_type;
        reply["data"] = transport_security::base64_encode(bytes);
      }
    }
    co_return co_await send_json(outgoing_, reply);
  }

  asio::awaitable<bool> renew(std::string_view text, const support::json& hello) {
    // Only the session's own token renews it.
    const std::string* token = string_member(hello, "token");
    if (token == nullptr || *token != token_) co_return false;
    // The token must still be paired; a renewal never pairs anew (an open pairing window
    // would otherwise pair a device nobody holds the token of, and this session would go on
    // under its unpaired token).
    cable_heartbeat_ = is_true_member(hello, "cableHeartbeat");
    if (!reauthenticate_cable(state_, token_)) co_return false;
    // The device's input state starts over, with a new binary channel.
    server::end_input_session(state_, token_);
    binary_rx_ = state_.binary_messages(token_);
    // The renewal hello goes to the dispatcher, then the snapshot, the clipboard and a fresh
    // fast-lane offer as at admission.
    co_await server::handle_client_message(ctx_, token_, text, true);
    const bool snapshot_sent = co_await send_snapshot_and_first_texts();
    if (!snapshot_sent) co_return false;
    if (fast_lane_.has_value()) {
      const bool offered = co_await send_fast_lane_offer();
      if (!offered) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> on_broadcast(const TextChannel::Recv& r) {
    // Closed, or more than 128 texts behind: this device cannot be kept in step any more.
    if (r.status != TextChannel::Status::Value) co_return false;
    if (!server::should_send_to_token(state_, token_, *r.item)) co_return true;
    co_return co_await send_text(*r.item);
  }

  asio::awaitable<bool> on_binary(const BinaryChannel::Recv& r) {
    if (r.status == BinaryChannel::Status::Closed) co_return false;  // the input session ended
    if (r.status == BinaryChannel::Status::Lagged) co_return true;   // those packets are lost
    const auto& packet = *r.item;
    if (speaker_packet_stale(packet, media_transport::now_micros())) co_return true;
    // The writer reads the channel's packet itself; nothing is copied per device.
    co_return co_await send_payload(Payload(r.item));
  }

  asio::awaitable<bool> on_revoked(const TextChannel::Recv& r) {
    if (r.status == TextChannel::Status::Closed) {
      revoked_open_ = false;  // nobody can revoke any more; stop watching
      co_return true;
    }
    if (r.status != TextChannel::Status::Value || *r.item != token_) co_return true;
    (void)co_await send_text(kDeviceRevoked);
    co_return false;
  }

  asio::awaitable<bool> on_tick() {
    // The next tick on the period's grid; ticks missed while busy are skipped.
    const auto now = Clock::now();
    const auto behind = (now - next_tick_) / timings_.tick + 1;
    next_tick_ += behind * timings_.tick;
    tick_clock_->arm(next_tick_);

    if (cable_heartbeat_ && support::steady_now() - last_received_ >= timings_.stale_after) {
      support::log_line(kUsbTag, support::escape(platform_) + " stopped replying; closing stale cable session");
      co_return false;
    }
    if (input_diagnostics_ && counts_.any()) {
      support::log_line(kInputTag, "move=" + std::to_string(counts_.move) + " click=" + std::to_string(counts_.click) +
                                       " scroll=" + std::to_string(counts_.scroll) +
                                       " button=" + std::to_string(counts_.button) +
                                       " contact=" + std::to_string(counts_.contact));
      counts_ = {};
    }
    if (fast_lane_ && support::steady_now() - last_offer_ >= timings_.reoffer_after) {
      const bool offered = co_await send_fast_lane_offer();
      if (!offered) co_return false;
    }
    co_return co_await send_text(kKeepalive);
  }

  // Released last, in this order: the state copy, the outgoing sender, the incoming receiver.
  PayloadReceiver incoming_;
  PayloadSender outgoing_;
  server::RunContext ctx_;
  server::CompanionState state_;
  const std::string platform_;
  const CableSessionTimings timings_;

  support::json hello_;
  std::string device_name_{kDefaultUsbDeviceName};
  std::string token_;
  bool cable_heartbeat_ = false;
  std::chrono::steady_clock::time_point last_received_{};
  std::chrono::steady_clock::time_point last_offer_{};
  bool input_diagnostics_ = false;
  InputCounts counts_;
  Clock::time_point next_tick_{};
  bool revoked_open_ = true;
  FairStart fair_;

  // Released in reverse order: the receivers, the fast lane, the count, the registration.
  std::optional<server::ConnectionGuard> connection_;
  std::optional<ActiveCableSession> active_;
  std::optional<CableFastLaneGuard> fast_lane_;
  TextChannel::Receiver broadcast_rx_;
  BinaryChannel::Receiver binary_rx_;
  TextChannel::Receiver revoked_rx_;
  std::optional<TickClock> tick_clock_;
  std::optional<support::Waiter> waiter_;  // of every wait of the session
};

}  // namespace

// ---- Session ---------------------------------------------------------------------------------

asio::awaitable<void> run_cable_session(server::RunContext ctx, PayloadReceiver incoming, PayloadSender outgoing,
                                        std::string platform, CableSessionOptions options) {
  // Cancellation is looked at where the session waits (its event wait and its sends), not at
  // every co_await: with the runtime's own check on, a session that ends after its
  // cancellation makes Asio's co_spawn entry point throw outside its try block once the task
  // has returned (std::terminate).
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string label = support::escape(platform);
  Session session(std::move(ctx), std::move(incoming), std::move(outgoing), std::move(platform), options.timings);
  try {
    co_await session.run();
  } catch (const boost::system::system_error& e) {
    // Cancelled by the link: the session simply ends.
    if (e.code() != asio::error::operation_aborted)
      support::log_line(kUsbTag, label + " cable session failed: " + support::escape(e.what()));
  } catch (const std::exception& e) {
    support::log_line(kUsbTag, label + " cable session failed: " + support::escape(e.what()));
  }
}

asio::awaitable<bool> send_json(const PayloadSender& outgoing, const support::json& value) {
  co_return co_await outgoing.send(bytes_of(support::dump_compact(value)));
}

bool input_diagnostics_enabled() {
  const char* v = std::getenv("ORBALUNE_USB_INPUT_DIAGNOSTICS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace cable_transport
