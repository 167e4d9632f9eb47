// Test harness for the companion's HTTP layer: a small multi-threaded runtime, blocking
// HTTP, TLS and WebSocket clients on 127.0.0.1, and a raw socket for requests no polite
// client would send.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_net/http_server.h"

namespace boost::asio::ssl {
class context;
}

namespace harness {

// An io_context run by a few threads for the life of the object.
class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();
  boost::asio::io_context& io() { return io_; }

  // Runs `task` on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  void run(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  // Starts `task` without waiting; exceptions are reported as test failures.
  void spawn(boost::asio::awaitable<void> task);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A router served on 127.0.0.1 with a system-chosen port, plain or TLS.
class TestServer {
 public:
  TestServer(Runtime& rt, server::Router router);
  TestServer(Runtime& rt, server::Router router, std::shared_ptr<boost::asio::ssl::context> tls,
             std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10));
  ~TestServer();
  std::uint16_t port() const { return port_; }

 private:
  Runtime& rt_;
  server::TcpListener listener_;
  std::uint16_t port_ = 0;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // when nothing readable came back
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers{};  // Host is not added by itself
  std::string body{};
  bool chunked = false;
};

// One request on a new connection.
Reply send(std::uint16_t port, const Request& request);
// Several requests on one kept-alive connection.
std::vector<Reply> send_all(std::uint16_t port, const std::vector<Request>& requests);
// Raw bytes on a new connection; the reply parsed.
Reply send_raw(std::uint16_t port, const std::string& bytes);
// One request over TLS, the certificate accepted only when its SHA-256 equals `fingerprint`.
Reply send_tls(std::uint16_t port, const std::string& fingerprint, const Request& request);

// Runs a command through /bin/sh; its standard output and exit status.
struct Command {
  int status = -1;
  std::string out;
};
Command run_command(const std::string& command);

bool have_program(const std::string& path);

}  // namespace harness

namespace harness {

// A blocking WebSocket client (Beast), plain or TLS with a pinned fingerprint.
class WsClient {
 public:
  struct Options {
    std::string target = "/ws";
    std::string host = "127.0.0.1";
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::string> tls_fingerprint{};  // set: connect over TLS
  };
  WsClient(std::uint16_t port, Options options);
  ~WsClient();

  bool connected() const;
  int refusal_status() const;  // the status of a refused handshake, else 0
  const std::string& error() const;

  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  // The next message: {"text"|"binary", payload}; nullopt on close or error (see closed_*).
  struct Message {
    bool text = true;
    std::string data;
  };
  std::optional<Message> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close(std::uint16_t code = 1000, const std::string& reason = "");
  // The close frame the server sent, once read() returned nullopt because of it.
  std::optional<std::uint16_t> close_code() const;
  bool close_received() const;

  // Waits (up to 10 s) until everything sent so far has been taken in by the server: the
  // peer's kernel acknowledged it and the server's socket for this connection has nothing
  // left to read. The server runs in this process.
  bool wait_taken_in_by_server();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace harness
