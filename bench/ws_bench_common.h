// Shared parts of the WebSocket benchmarks: the companion's plain listener with its "/ws" route
// on 127.0.0.1, devices paired in its model, Beast clients, and a bare Beast WebSocket server
// as the reference measured in the same run.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/config.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/state.h"
#include "server_net/http_server.h"
#include "server_net/ws_session.h"
#include "support/blocking_pool.h"
#include "support/log.h"
#include "support/random.h"

namespace ws_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// An io_context run by `n` threads while the object lives.
class Threads {
 public:
  explicit Threads(int n) : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Threads() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The threads that run the companion's io_context in these benchmarks.
inline constexpr int kCompanionThreads = 2;

// The companion's plain listener with "/ws", a state in a scratch configuration folder, and
// `devices` paired phones.
class CompanionUnderTest {
 public:
  // `threads` run the io_context: the program runs at least two; one shows what the hand-offs
  // between them cost.
  // `features` are attached to the state as the program attaches its own.
  explicit CompanionUnderTest(int devices, int threads = kCompanionThreads, server::FeatureList features = {})
      : dir_(std::filesystem::temp_directory_path() / ("orbalune-bench-" + support::random_hex(6))), threads_(threads) {
    std::filesystem::create_directories(dir_);
    ::setenv("ORBALUNE_CONFIG_DIR", dir_.c_str(), 1);
    support::set_log_sink([](std::string_view) {});
    state = server::make_bare_state(support::new_token());
    if (!features.empty()) {
      auto attached = server::attach_features(state, std::move(features));
      if (attached) attached_ = std::move(*attached);
      else error = attached.error();
    }
    for (int i = 0; i < devices; ++i) {
      std::string token = support::new_token();
      server::Device d;
      d.id = "bench-" + std::to_string(i);
      d.name = "Bench phone " + std::to_string(i);
      d.platform = "ios";
      d.paired_at = server::iso_from_now(0);
      auto model = state.lock_model();
      model->devices_by_token[token] = d;
      model->sync_devices();
      tokens.push_back(token);
    }
    server::RunContext ctx;
    ctx.state = state;
    ctx.executor = threads_.io.get_executor();
    ctx.blocking = blocking_;
    server::Router router;
    router.add(server::ws_route(ctx, false, std::make_shared<server::SessionServices>()));
    auto listener = asio::co_spawn(threads_.io, server::TcpListener::bind("127.0.0.1:0"), asio::use_future).get();
    listener_ = *listener;
    port = listener_.local_address()->port;
    asio::co_spawn(threads_.io, server::serve_http(listener_, std::make_shared<const server::Router>(std::move(router))),
                   asio::detached);
  }
  ~CompanionUnderTest() {
    listener_.close();
    attached_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  server::CompanionState state;
  std::vector<std::string> tokens;
  std::uint16_t port = 0;
  std::string error;  // why the features could not be attached; empty when they were

 private:
  std::filesystem::path dir_;
  server::AttachedFeatures attached_;
  std::shared_ptr<support::BlockingPool> blocking_ = std::make_shared<support::BlockingPool>();
  Threads threads_;
  server::TcpListener listener_;
};

// Counts messages received by many clients and lets a thread wait for a total.
class Arrivals {
 public:
  void add(std::size_t bytes = 0) {
    std::lock_guard l(mutex_);
    ++count_;
    bytes_ += bytes;
    cv_.notify_all();
  }
  void wait_for_total(std::uint64_t total) {
    std::unique_lock l(mutex_);
    cv_.wait(l, [&] { return count_ >= total; });
  }
  // Like wait_for_total, but gives up after `limit`; false then.
  bool wait_for_total(std::uint64_t total, std::chrono::seconds limit) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, limit, [&] { return count_ >= total; });
  }
  std::uint64_t count() {
    std::lock_guard l(mutex_);
    return count_;
  }
  std::uint64_t bytes() {
    std::lock_guard l(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
};

// A client that keeps reading on its io_context and counts each message it receives. The
// `arrivals` it counts into must outlive the threads that run its io_context.
class CountingClient : public std::enable_shared_from_this<CountingClient> {
 public:
  CountingClient(asio::io_context& io, std::uint16_t port, const std::string& target, Arrivals& arrivals)
      : ws_(asio::make_strand(io)), arrivals_(arrivals) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", target);
  }
  void start() { read(); }
  // Closes the socket on the client's strand, where its read runs, and waits until it is done.
  void close() {
    std::promise<void> done;
    auto closed = done.get_future();
    asio::post(ws_.get_executor(), [self = shared_from_this(), &done] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
      done.set_value();
    });
    closed.wait();
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      self->buffer_.clear();
      self->arrivals_.add(n);
      self->read();
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  Arrivals& arrivals_;
};

// The payload of a push: a media patch of about `size` bytes.
inline std::string push_text(std::size_t size) {
  std::string m = R"({"state":{"music":{"title":")";
  m.append(size > m.size() + 25 ? size - m.size() - 25 : 0, 'x');
  m += R"("}},"type":"state.patch"})";
  return m;
}

}  // namespace ws_bench
