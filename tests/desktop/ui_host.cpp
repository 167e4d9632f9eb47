#include "desktop/ui_host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/web_assets.h"
#include "server_net/http_server.h"
#include "server_net/router.h"
#include "server_net/ws_socket.h"
#include "support/async_wait.h"
#include "support/blocking_pool.h"
#include "support/broadcast.h"
#include "support/json.h"
#include "support/ready_flag.h"

namespace ui_host {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kInvokeBodyLimit = 16u << 20;
constexpr std::size_t kEventBacklog = 256;

// One call's answer, handed from whichever thread answers to the request that waits for it.
struct AnswerSlot {
  support::ReadyFlag done;
  std::mutex mutex;
  std::optional<support::Result<ordered_json>> reply;
};

struct Host {
  desktop::Shell* shell = nullptr;
  // The commands that may be called on the I/O thread.
  std::set<std::string, std::less<>> quick;
  std::string token;
  std::shared_ptr<support::BlockingPool> pool;
  support::Broadcast<std::string>::Sender events;
};

server::HttpResponse json_text(int status, const ordered_json& body) {
  return server::HttpResponse::text(status, support::dump_compact(body), "application/json");
}

server::HttpResponse bad_request(const std::string& why) {
  ordered_json body;
  body["error"] = why;
  return json_text(400, body);
}

// The body {"cmd": text, "args": object} ("args" may be left out), read strictly.
support::Result<std::pair<std::string, json>> read_invoke_body(const std::string& body) {
  auto parsed = support::parse_json_strict(body);
  if (!parsed) return support::fail(parsed.error());
  if (!parsed->is_object()) return support::fail("the body must be a JSON object");
  for (const auto& [key, _] : parsed->items())
    if (key != "cmd" && key != "args") return support::fail("unknown field \"" + key + "\"");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return support::fail("field \"cmd\" must be a string");
  json args = json::object();
  if (auto it = parsed->find("args"); it != parsed->end()) {
    if (!it->is_object()) return support::fail("field \"args\" must be an object");
    args = *it;
  }
  return std::pair{cmd->get<std::string>(), std::move(args)};
}

asio::awaitable<server::HttpResponse> invoke_route(std::shared_ptr<Host> host, server::HttpRequest& request) {
  const auto auth = request.headers.get("authorization");
  if (!auth || *auth != "Bearer " + host->token) co_return server::HttpResponse::bare(401);
  auto call = read_invoke_body(request.body);
  if (!call) co_return bad_request(call.error());

  auto slot = std::make_shared<AnswerSlot>();
  desktop::Answer answer = [slot](support::Result<ordered_json> reply) {
    {
      std::lock_guard lock(slot->mutex);
      slot->reply = std::move(reply);
    }
    slot->done.set();
  };
  // Off the I/O thread, unless the command is quick: some immediate commands block for a while.
  const std::string name = call->first;
  support::Result<bool> handled = false;
  if (host->quick.contains(name)) {
    handled = host->shell->invoke(call->first, call->second, answer);
  } else {
    auto work = [shell = host->shell, call = std::move(*call), answer = std::move(answer)] {
      return shell->invoke(call.first, call.second, answer);
    };
    handled = co_await support::run_blocking(*host->pool, work);
  }
  ordered_json body;
  if (!handled) {
    body["error"] = "the command could not be handed to the desktop: " + handled.error();
    co_return json_text(200, body);
  }
  if (!*handled) {
    body["error"] = "command " + name + " not found";
    co_return json_text(200, body);
  }
  // An immediate command has answered by now; a background one answers later.
  if (!slot->done.is_set()) co_await support::wait_ready(slot->done);
  std::lock_guard lock(slot->mutex);
  if (*slot->reply)
    body["ok"] = **slot->reply;
  else
    body["error"] = slot->reply->error();
  co_return json_text(200, body);
}

// Reads until the client goes, so its close is answered and the writer learns of it.
asio::awaitable<void> event_reader(server::WsSocket socket, std::shared_ptr<support::ReadyFlag> gone) {
  for (;;) {
    auto frame = co_await socket.read();
    if (frame.kind == server::WsFrame::Kind::text || frame.kind == server::WsFrame::Kind::binary) continue;
    if (frame.kind == server::WsFrame::Kind::close) (void)co_await socket.send_close();
    break;
  }
  gone->set();
}

asio::awaitable<void> event_session(std::shared_ptr<Host> host, server::WsSocket socket) {
  auto events = host->events.subscribe();
  auto gone = std::make_shared<support::ReadyFlag>();
  asio::co_spawn(co_await asio::this_coro::executor, event_reader(socket, gone), asio::detached);
  for (;;) {
    auto next = events.try_recv();
    if (next.status == support::Broadcast<std::string>::Status::Value) {
      if (!co_await socket.send_text(next.item)) break;
      continue;
    }
    if (next.status == support::Broadcast<std::string>::Status::Lagged) continue;
    if (next.status == support::Broadcast<std::string>::Status::Closed || gone->is_set()) break;
    support::ReadyNotifier* sources[] = {&events, gone.get()};
    co_await support::wait_any(sources);
  }
  socket.close_now();
}

server::Router ui_router(const std::shared_ptr<Host>& host) {
  server::Router router;
  for (const desktop::WebAsset& asset : desktop::web_assets()) {
    std::vector<std::string> patterns{std::string(asset.path)};
    if (asset.path == "/index.html") patterns.push_back("/");
    for (const std::string& pattern : patterns) {
      server::Route route;
      route.method = "GET";
      route.pattern = pattern;
      route.handler = server::sync_handler([&asset](server::HttpRequest&) {
        server::HttpResponse r = server::HttpResponse::text(
            200, std::string(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size()),
            std::string(desktop::web_content_type(asset.path)));
        r.headers.set("content-security-policy", std::string(desktop::kContentSecurityPolicy));
        return r;
      });
      router.add(std::move(route));
    }
  }
  server::Route invoke;
  invoke.method = "POST";
  invoke.pattern = "/invoke";
  invoke.body_limit = kInvokeBodyLimit;
  invoke.handler = [host](server::HttpRequest& request) { return invoke_route(host, request); };
  router.add(std::move(invoke));

  server::Route events;
  events.method = "GET";
  events.pattern = "/events";
  events.reads_token_query = true;
  events.websocket = true;
  events.handler = server::sync_handler([host](server::HttpRequest& request) {
    if (!request.query_token || *request.query_token != host->token) return server::HttpResponse::bare(401);
    return server::accept_websocket([host](server::WsSocket socket) { return event_session(host, std::move(socket)); });
  });
  router.add(std::move(events));
  // Nothing is served beyond these: a method a path does not take is not found either.
  router.other_methods_not_found();
  return router;
}

asio::awaitable<void> bind_listener(std::uint16_t port, std::promise<support::Result<server::TcpListener>>* bound) {
  // Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.
  const server::PeerAddress address{"127.0.0.1", port};
  auto listener = co_await server::TcpListener::bind(address);
  bound->set_value(std::move(listener));
}

}  // namespace

struct UiHost::Impl {
  std::shared_ptr<Host> host = std::make_shared<Host>();
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  server::TcpListener listener;
  std::uint16_t port = 0;
  bool stopped = false;
};

UiHost::UiHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

support::Result<std::unique_ptr<UiHost>> UiHost::start(desktop::Shell& shell, std::string token, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->host->shell = &shell;
  impl->host->token = std::move(token);
  impl->host->pool = std::make_shared<support::BlockingPool>(4);
  for (const auto& command : desktop::command_list())
    if (command.quick) impl->host->quick.emplace(command.name);
  auto [events, first] = support::Broadcast<std::string>::channel(kEventBacklog);
  first = {};  // each stream subscribes its own
  impl->host->events = std::move(events);
  impl->work.emplace(impl->io.get_executor());
  impl->threads.emplace_back([io = &impl->io] { io->run(); });

  std::promise<support::Result<server::TcpListener>> bound;
  asio::co_spawn(impl->io, bind_listener(port, &bound), asio::detached);
  auto listener = bound.get_future().get();
  std::unique_ptr<UiHost> host(new UiHost(std::move(impl)));
  if (!listener) return support::fail(listener.error());
  host->impl_->listener = *listener;
  host->impl_->port = listener->local_address()->port;
  auto router = std::make_shared<const server::Router>(ui_router(host->impl_->host));
  asio::co_spawn(host->impl_->io, server::serve_http(*listener, router), asio::detached);
  return host;
}

UiHost::~UiHost() {
  stop();
  impl_->host->events.close();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

std::uint16_t UiHost::port() const { return impl_->port; }

void UiHost::emit(std::string_view event, const nlohmann::json& payload) {
  ordered_json message;
  message["event"] = std::string(event);
  message["payload"] = payload;
  (void)impl_->host->events.send(support::dump_compact(message));
}

void UiHost::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->listener) impl_->listener.close();
  impl_->host->pool->stop_and_join();
}

}  // namespace ui_host
