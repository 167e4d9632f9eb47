#include "server_net/ws_session.h"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>

#include "computer_control/computer_connections.h"
#include "media_transport/media_transport.h"
#include "server/config.h"
#include "server_net/http_policy.h"
#include "server_net/registry.h"
#include "server_dispatch/dispatcher.h"
#include "server_dispatch/input_session.h"
#include "transport_security/fast_lane.h"
#include "support/async_wait.h"
#include "support/json.h"
#include "support/log.h"
#include "support/random.h"
#include "support/ready_flag.h"
#include "server/run_context.h"

namespace server {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr const char* kTag = "[brisquell] ";
constexpr const char* kComputerTag = "[orbalune] ";

// Shared between a session's reader and writer; both run on the connection's strand.
struct SessionControl {
  bool stop = false;    // the reader asked the writer to end
  bool forced = false;  // the writer ended the whole session
  support::ReadyFlag stopped;  // set with `stop`: wakes a waiting writer
};

// The id under which inbound computer links of this connection are kept: the first 16
// hexadecimal digits of the connection id.
std::uint64_t numeric_connection_id(std::string_view connection_id) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < 16 && i < connection_id.size(); ++i) {
    char c = connection_id[i];
    unsigned d = (c >= '0' && c <= '9') ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
    v = (v << 4) | (d & 0xF);
  }
  return v;
}

void force_end(SessionControl& ctl, WsSocket& socket, std::string_view why) {
  support::log_line(kTag, std::string("websocket session ended: ") + std::string(why));
  ctl.forced = true;
  socket.close_now();
}

// A fresh fast-lane offer for the connection, naming the run's fast lane (P+4).
std::optional<support::json> fast_lane_offer(const RunContext& ctx, std::string_view token,
                                             std::string_view connection_id) {
  if (!ctx.state.fast_lanes) return std::nullopt;
  auto offer = ctx.state.fast_lanes->issue(token, connection_id);
  offer.port = ctx.ports.fast_lane;
  return transport_security::transport_ready_message(offer, "wss-pinned");
}

// What wakes a session's writer when it has nothing to send: one of its sources becoming ready,
// or the deadline. A source stays registered between the writer's waits and is asked again
// only after it has fired, so a turn that sent one push registers one source again, not all of
// them (as a fresh wait on every source would, support::Waiter). Used from the writer's
// strand only; the sources fire on any thread. The parked writer is held, through `Shared`, by
// a timer wait that never ends by itself: a dropped runtime destroys that wait and with it the
// writer, whose frame then releases what it holds. Sources and wakers reach it weakly.
template <std::size_t N>
class WriterWake {
 public:
  WriterWake(const asio::any_io_executor& ex, std::array<support::ReadyNotifier*, N> sources)
      : sources_(sources), keeper_(ex), deadline_timer_(ex) {
    auto shared = std::make_shared<Shared>(ex);
    weak_ = shared;
    keeper_.expires_at(std::chrono::steady_clock::time_point::max());
    keeper_.async_wait([shared](boost::system::error_code) {});
  }
  WriterWake(const WriterWake&) = delete;
  WriterWake& operator=(const WriterWake&) = delete;
  ~WriterWake() {
    for (std::size_t i = 0; i < N; ++i)
      if (ids_[i] != 0) sources_[i]->cancel_notify(ids_[i]);
    deadline_timer_.cancel();
    keeper_.cancel();
  }

  // Stops asking source `i` (a channel that closed).
  void drop(std::size_t i) { dropped_[i] = true; }

  // Completes once a source has fired since the previous wait returned (at once when one
  // already has) or the deadline has come.
  asio::awaitable<void> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (deadline != deadline_) {
      deadline_ = deadline;
      deadline_timer_.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
      if (deadline) {
        deadline_timer_.async_wait([weak = weak_](boost::system::error_code ec) {
          if (!ec) ring(weak, std::nullopt);
        });
      }
    }
    {
      auto s = weak_.lock();
      if (!s) co_return;
      for (std::size_t i = 0; i < N; ++i) {
        if (dropped_[i]) continue;
        {
          std::lock_guard lock(s->mutex);
          if (s->armed[i]) continue;
          s->armed[i] = true;
        }
        const auto id = sources_[i]->notify_when_ready([weak = weak_, i] { ring(weak, i); });
        ids_[i] = id;
        if (id == 0) {  // ready now: the waker is not kept
          std::lock_guard lock(s->mutex);
          s->armed[i] = false;
          s->rung = true;
        }
      }
      std::lock_guard lock(s->mutex);
      if (s->rung) {
        s->rung = false;
        co_return;
      }
    }
    // Not held from this frame while parked: only the keeper's wait holds the parked writer.
    auto parking = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [weak = weak_](auto handler) {
          auto s = weak.lock();
          if (!s) return;  // the runtime is going: the writer goes with the handler
          std::move_only_function<void()> resume = [h = std::move(handler)]() mutable { std::move(h)(); };
          {
            std::lock_guard lock(s->mutex);
            if (!s->rung) {
              s->parked = std::move(resume);
              return;
            }
            s->rung = false;
          }
          support::post_continuation(s->ex, std::move(resume));
        },
        asio::use_awaitable);
    co_await std::move(parking);
  }

 private:
  struct Shared {
    explicit Shared(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    std::mutex mutex;
    bool rung = false;            // a source fired (or the deadline came) while the writer ran
    std::array<bool, N> armed{};  // registered with the source and not fired yet
    std::move_only_function<void()> parked;  // the waiting writer
  };

  // From any thread: source `i` fired (nullopt: the deadline came).
  static void ring(const std::weak_ptr<Shared>& weak, std::optional<std::size_t> i) {
    auto s = weak.lock();
    if (!s) return;
    std::move_only_function<void()> resume;
    {
      std::lock_guard lock(s->mutex);
      if (i) s->armed[*i] = false;
      if (s->parked) {
        resume = std::move(s->parked);
        s->parked = nullptr;
      } else {
        s->rung = true;
      }
    }
    if (resume) support::post_continuation(s->ex, std::move(resume));
  }

  std::array<support::ReadyNotifier*, N> sources_;
  std::array<std::uint64_t, N> ids_{};
  std::array<bool, N> dropped_{};
  asio::steady_timer keeper_;
  asio::steady_timer deadline_timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::weak_ptr<Shared> weak_;
};

asio::awaitable<void> writer_task(WsSocket socket, TextChannel::Receiver text_rx, TextChannel::Receiver revoked_rx,
                                  BinaryChannel::Receiver binary_rx, RunContext ctx, std::string token,
                                  std::string connection_id, bool tls, std::shared_ptr<SessionServices> services,
                                  std::shared_ptr<SessionControl> ctl) {
  const CompanionState& state = ctx.state;
  const auto interval = services->fast_lane_reoffer_interval();
  auto next_offer = std::chrono::steady_clock::now() + interval;
  bool binary_open = true;
  bool revoked_open = true;
  // One wake for the whole loop: its sources stay registered between waits.
  WriterWake<4> wake(co_await asio::this_coro::executor, {&text_rx, &binary_rx, &revoked_rx, &ctl->stopped});

  for (;;) {
    if (ctl->stop) co_return;
    bool progressed = false;

    // Pushes of the text broadcast channel, filtered for this device.
    auto text = text_rx.try_recv();
    if (text.status == TextChannel::Status::Value) {
      progressed = true;
      if (should_send_to_token(state, token, text.item)) {
        support::Status sent;
        if (is_computer_pointer_message(state, *text.item)) {
          // Pointer pushes of linked computers: only the newest queued one of a route goes out.
          auto [first, second] = services->latest_broadcast_pointer_before_boundary(*text.item, text_rx, state, token);
          sent = co_await socket.send_text(std::move(first));
          if (sent && second) sent = co_await socket.send_text(std::move(*second));
        } else {
          sent = co_await socket.send_text(text.item);
        }
        if (ctl->stop) co_return;
        if (!sent) {
          force_end(*ctl, socket, "cannot send: " + sent.error());
          co_return;
        }
      }
    } else if (text.status == TextChannel::Status::Lagged) {
      force_end(*ctl, socket, "fell " + std::to_string(text.missed) + " messages behind");
      co_return;
    } else if (text.status == TextChannel::Status::Closed) {
      force_end(*ctl, socket, "broadcast channel closed");
      co_return;
    }
    if (ctl->stop) co_return;

    // Media packets addressed to this device: only fresh speaker audio goes out here.
    if (binary_open) {
      auto packet = binary_rx.try_recv();
      if (packet.status == BinaryChannel::Status::Value) {
        progressed = true;
        const auto& bytes = *packet.item;
        if (bytes.size() >= 5 && bytes[4] == media_transport::kKindSpeaker && !services->speaker_packet_expired(bytes)) {
          auto sent = co_await socket.send_binary(packet.item);
          if (ctl->stop) co_return;
          if (!sent) {
            force_end(*ctl, socket, "cannot send: " + sent.error());
            co_return;
          }
        }
      } else if (packet.status == BinaryChannel::Status::Lagged) {
        progressed = true;
      } else if (packet.status == BinaryChannel::Status::Closed) {
        // The device's input session ended; text pushes go on.
        binary_open = false;
        wake.drop(1);
      }
    }

    // Revocation of this device.
    if (revoked_open) {
      auto revoked = revoked_rx.try_recv();
      if (revoked.status == TextChannel::Status::Value) {
        progressed = true;
        if (*revoked.item == token) {
          (void)co_await socket.send_text(R"({"type":"device.revoked"})");
          (void)co_await socket.send_close();
          co_return;
        }
      } else if (revoked.status == TextChannel::Status::Lagged) {
        progressed = true;
      } else if (revoked.status == TextChannel::Status::Closed) {
        revoked_open = false;
        wake.drop(2);
      }
    }

    // A fresh fast-lane offer on TLS sessions.
    if (tls && std::chrono::steady_clock::now() >= next_offer) {
      next_offer += interval;
      progressed = true;
      if (auto ready = fast_lane_offer(ctx, token, connection_id)) {
        auto sent = co_await socket.send_text(support::dump_compact(*ready));
        if (ctl->stop) co_return;
        if (!sent) {
          force_end(*ctl, socket, "cannot send: " + sent.error());
          co_return;
        }
      }
    }
    if (progressed) continue;

    // Nothing to do: wait until a channel has something, the next offer is due, or the reader
    // stops us.
    auto waiting = wake.wait(tls ? std::optional(next_offer) : std::nullopt);
    co_await std::move(waiting);
  }
}

// Registers the inbound link of a linked computer's "client.hello" on a TLS session.
void register_computer_hello(const CompanionState& state, SessionServices& services, std::string_view token,
                             std::uint64_t connection_id, const support::json& hello) {
  {
    auto model = state.lock_model();
    auto dev = model->devices_by_token.find(std::string(token));
    if (dev == model->devices_by_token.end() || dev->second.platform != "computer") return;
  }
  auto id = hello.find("computerId");
  auto name = hello.find("computerName");
  auto topology = hello.find("topology");
  if (id == hello.end() || !id->is_string() || name == hello.end() || !name->is_string() || topology == hello.end())
    return;
  const support::json* layout = nullptr;
  if (auto l = hello.find("layout"); l != hello.end()) layout = &*l;
  computer_control::ComputerConnectionsHandle connections;
  if (state.computer_connections) connections = *state.computer_connections->lock();
  if (!connections) return;
  auto update_guard = connections->reset_guard();
  auto result = services.register_inbound_computer(*connections, id->get<std::string>(), name->get<std::string>(), token,
                                                   connection_id, *topology, layout);
  if (result && !*result) support::log_line(kComputerTag, "incoming computer link rejected: " + support::escape(result->error()));
}

// A device's media packet over the WebSocket goes to the feature that takes its kind (camera
// video, microphone audio); touch packets are a cable feature and the other kinds travel only
// to devices.
void handle_media_frame(const RunContext& ctx, const std::string& token, const std::string& data) {
  {
    auto model = ctx.state.lock_model();
    if (!model->devices_by_token.contains(token)) return;
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  auto packet = media_transport::MediaPacket::decode(bytes);
  if (!packet) return;
  if (packet->kind != media_transport::kKindCameraVideo && packet->kind != media_transport::kKindMicrophone) return;
  if (ctx.state.features)
    (void)ctx.state.features->media_packet(ctx, token, packet->kind, packet->sequence, packet->payload, false);
}

// However the session ends: its fast-lane sessions end, the inbound computer link of this
// connection goes, and the features let go of what the device holds for the session.
struct SessionEnd {
  RunContext ctx;
  std::string token;
  std::string connection_id;
  std::uint64_t computer_connection_id;
  TokenReleaseGuard release;
  SessionEnd(RunContext c, std::string t, std::string id, std::uint64_t computer_id)
      : ctx(std::move(c)),
        token(std::move(t)),
        connection_id(std::move(id)),
        computer_connection_id(computer_id),
        release(ctx.state, token, ReleaseReason::session_end) {}
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  ~SessionEnd() {
    if (ctx.state.fast_lanes) ctx.state.fast_lanes->revoke_connection(connection_id);
    // What the device holds goes first (a linked computer's keys and buttons among it), then
    // its inbound computer link.
    release.release();
    if (ctx.state.computer_connections) {
      std::shared_ptr<computer_control::ComputerConnections> connections = *ctx.state.computer_connections->lock();
      if (connections) connections->unregister_inbound(token, computer_connection_id);
    }
    support::log_line(kTag, "websocket disconnected");
  }
};

}  // namespace

// ---- Defaults of the services -----------------------------------------------------------------

asio::awaitable<void> SessionServices::handle_client_message(const RunContext& ctx, std::string token,
                                                             std::string text) {
  co_await server::handle_client_message(ctx, token, text, false);
}
std::pair<std::string, std::optional<std::string>> SessionServices::latest_broadcast_pointer_before_boundary(
    std::string text, TextChannel::Receiver& receiver, const CompanionState& state, std::string_view token) {
  computer_control::ComputerConnectionsHandle connections;
  if (state.computer_connections) connections = *state.computer_connections->lock();
  if (!connections) return {std::move(text), std::nullopt};
  return connections->fold_broadcast_pointer(std::move(text), receiver, [&](const TextChannel::Item& item) {
    return should_send_to_token(state, token, item);
  });
}
std::chrono::milliseconds SessionServices::fast_lane_reoffer_interval() { return kFastLaneReofferInterval; }
bool SessionServices::speaker_packet_expired(std::span<const std::uint8_t> packet) {
  const std::uint64_t now = media_transport::now_micros();
  return now != 0 && media_transport::speaker_packet_expired(packet, now);
}
std::optional<support::Status> SessionServices::register_inbound_computer(
    computer_control::ComputerConnections& connections, std::string_view computer_id, std::string_view computer_name,
    std::string_view token, std::uint64_t connection_id, const nlohmann::json& topology, const nlohmann::json* layout) {
  return connections.register_hello(computer_id, computer_name, token, connection_id, topology, layout);
}

// ---- The session ---------------------------------------------------------------------------

asio::awaitable<void> handle_socket(WsSocket socket, RunContext ctx, std::string token, bool tls,
                                    std::shared_ptr<SessionServices> services) {
  const CompanionState state = ctx.state;
  // Register, then subscribe before anything is read from the model.
  ConnectionGuard guard = register_connection(state, token, ConnectionKind::network);
  TextChannel::Receiver text_rx = state.broadcast_tx.subscribe();
  TextChannel::Receiver revoked_rx = state.revoked_tokens.subscribe();

  const std::string connection_id = support::uuid_v4_simple();

  // The snapshot. A device revoked between the upgrade and the subscription above is caught
  // here: it is told so instead of receiving the state.
  std::optional<support::json> snapshot;
  {
    auto model = state.lock_model();
    if (model->devices_by_token.contains(token)) snapshot = state_snapshot_message(model->app_state);
  }
  if (!snapshot) {
    (void)co_await socket.send_text(R"({"type":"device.revoked"})");
    (void)co_await socket.send_close();
    co_return;
  }
  // From here on the session's end releases what it holds, however it comes.
  const std::uint64_t computer_connection_id = numeric_connection_id(connection_id);
  SessionEnd session_end(ctx, token, connection_id, computer_connection_id);
  if (!co_await socket.send_text(support::dump_compact(*snapshot))) {
    support::log_line(kTag, "websocket closed before snapshot");
    co_return;
  }

  // TLS sessions: a fast-lane offer.
  if (tls) {
    if (auto ready = fast_lane_offer(ctx, token, connection_id)) {
      if (!co_await socket.send_text(support::dump_compact(*ready))) co_return;
    }
  }

  // What the features send a device first (the latest clipboard entry, ...).
  if (state.features) {
    for (auto& text : state.features->session_open(state, token))
      if (!co_await socket.send_text(std::move(text))) co_return;
  }

  // The device's media packets, and the writer.
  BinaryChannel::Receiver binary_rx = state.binary_messages(token);
  auto ex = co_await asio::this_coro::executor;
  auto ctl = std::make_shared<SessionControl>();
  asio::co_spawn(ex,
                 writer_task(socket, std::move(text_rx), std::move(revoked_rx), std::move(binary_rx), ctx, token,
                             connection_id, tls, services, ctl),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     support::log_line(kTag, std::string("websocket writer failed: ") + support::escape(ex.what()));
                   }
                 });
  struct StopWriter {
    std::shared_ptr<SessionControl> ctl;
    ~StopWriter() {
      ctl->stop = true;
      ctl->stopped.set();
    }
  } stop_writer{ctl};

  // The read loop.
  std::optional<WsFrame> pending;
  for (bool reading = true; reading;) {
    WsFrame frame;
    if (pending) {
      frame = std::move(*pending);
      pending.reset();
    } else {
      frame = co_await socket.read();
    }
    auto text_of = [](const WsFrame& f) -> const std::string* {
      return f.kind == WsFrame::Kind::text ? &f.data : nullptr;
    };
    auto poll_ready = [&socket]() -> PolledFrame<WsFrame> {
      if (auto f = socket.try_read_ready()) return std::move(*f);
      return FramePending{};
    };
    auto folded = coalesce_ready_computer_pointer(state, std::move(frame), text_of, poll_ready);
    WsFrame now = std::move(folded.frame);
    pending = std::move(folded.next);
    switch (now.kind) {
      case WsFrame::Kind::text: {
        if (tls) {
          if (auto parsed = support::parse_json(now.data); parsed && parsed->is_object()) {
            if (auto t = parsed->find("type"); t != parsed->end() && t->is_string() && *t == "client.hello")
              register_computer_hello(state, *services, token, computer_connection_id, *parsed);
          }
        }
        co_await services->handle_client_message(ctx, token, std::move(now.data));
        break;
      }
      case WsFrame::Kind::binary:
        handle_media_frame(ctx, token, now.data);
        break;
      case WsFrame::Kind::close:
        if (!ctl->forced) support::log_line(kTag, "websocket close from client: " + now.describe_close());
        reading = false;
        break;
      case WsFrame::Kind::error:
        if (!ctl->forced) support::log_line(kTag, "websocket error: " + support::escape(now.data));
        reading = false;
        break;
      case WsFrame::Kind::end:
        reading = false;
        break;
    }
  }
  // The writer stops, then the session's end releases what it held; the pending frame, the
  // receivers and the connection guard go with the frame.
}

Route ws_route(const RunContext& ctx, bool tls, std::shared_ptr<SessionServices> services) {
  auto handler = [ctx, tls, services](HttpRequest& req) -> HttpResponse {
    const CompanionState& state = ctx.state;
    auto token = query_then_bearer_token(req);
    if (!token) {
      if (!tls) support::log_line(kTag, "websocket rejected: missing token");
      return HttpResponse::bare(401);
    }
    {
      auto model = state.lock_model();
      auto it = model->devices_by_token.find(*token);
      if (it == model->devices_by_token.end()) {
        model.unlock();
        if (!tls) support::log_line(kTag, "websocket rejected: invalid token");
        return HttpResponse::bare(401);
      }
      it->second.last_seen_at = iso_from_now(0);
      if (!tls) {
        if (it->second.platform == "computer") return HttpResponse::bare(403);
        model->sync_devices();
      }
    }
    if (!tls) support::log_line(kTag, "websocket accepted");
    return accept_websocket([ctx, token = *token, tls, services](WsSocket socket) {
      return handle_socket(std::move(socket), ctx, token, tls, services);
    });
  };
  Route r;
  r.method = "GET";
  r.pattern = "/ws";
  r.handler = sync_handler(std::move(handler));
  r.reads_token_query = true;
  r.websocket = true;
  return r;
}

}  // namespace server
