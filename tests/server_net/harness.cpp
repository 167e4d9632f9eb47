#include "server_net/harness.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "transport_security/identity.h"

namespace harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

Runtime::Runtime(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "task failed: " << ex.what();
    }
  });
}

namespace {
std::shared_ptr<const server::Router> share(server::Router r) {
  return std::make_shared<const server::Router>(std::move(r));
}
}  // namespace

TestServer::TestServer(Runtime& rt, server::Router router) : rt_(rt) {
  auto l = rt.run(server::TcpListener::bind("127.0.0.1:0"));
  if (!l) throw std::runtime_error(l.error());
  listener_ = *l;
  port_ = listener_.local_address()->port;
  rt.spawn([](server::TcpListener l, std::shared_ptr<const server::Router> r) -> asio::awaitable<void> {
    auto st = co_await server::serve_http(l, r);
    EXPECT_TRUE(st) << st.error();
  }(listener_, share(std::move(router))));
}

TestServer::TestServer(Runtime& rt, server::Router router, std::shared_ptr<asio::ssl::context> tls,
                       std::chrono::milliseconds handshake_timeout)
    : rt_(rt) {
  auto l = rt.run(server::TcpListener::bind("127.0.0.1:0"));
  if (!l) throw std::runtime_error(l.error());
  listener_ = *l;
  port_ = listener_.local_address()->port;
  rt.spawn([](server::TcpListener l, std::shared_ptr<const server::Router> r, std::shared_ptr<asio::ssl::context> c,
              std::chrono::milliseconds t) -> asio::awaitable<void> {
    auto st = co_await server::serve_https(l, r, c, t);
    EXPECT_TRUE(st) << st.error();
  }(listener_, share(std::move(router)), std::move(tls), handshake_timeout));
}

TestServer::~TestServer() { listener_.close(); }

namespace {

http::request<http::string_body> to_beast(const Request& r) {
  http::request<http::string_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  for (const auto& [n, v] : r.headers) req.insert(n, v);
  req.body() = r.body;
  if (r.chunked) {
    req.chunked(true);
  } else if (!r.body.empty() || r.method == "POST") {
    req.content_length(r.body.size());
  }
  return req;
}

Reply from_beast(http::response<http::string_body>& res) {
  Reply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

template <class Stream>
Reply exchange(Stream& stream, beast::flat_buffer& buffer, const Request& r) {
  boost::system::error_code ec;
  auto req = to_beast(r);
  http::write(stream, req, ec);
  // A server that refuses early may close before the whole body went out; still read.
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser, ec);
  if (ec && !parser.is_header_done()) {
    Reply out;
    out.error = ec.message();
    return out;
  }
  return from_beast(parser.get());
}

tcp::socket connect_loopback(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// Verification that accepts exactly the certificate with the pinned SHA-256.
void pin(asio::ssl::context& ctx, std::string fingerprint) {
  ctx.set_verify_mode(asio::ssl::verify_peer);
  ctx.set_verify_callback([fingerprint](bool, asio::ssl::verify_context& vc) {
    X509_STORE_CTX* store = vc.native_handle();
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    unsigned char* der = nullptr;
    int n = i2d_X509(leaf, &der);
    std::string fp = transport_security::hex_sha256({der, static_cast<size_t>(n)});
    OPENSSL_free(der);
    return fp == fingerprint;
  });
}

}  // namespace

Reply send(std::uint16_t port, const Request& request) {
  auto all = send_all(port, {request});
  return all.front();
}

std::vector<Reply> send_all(std::uint16_t port, const std::vector<Request>& requests) {
  asio::io_context io;
  std::vector<Reply> out;
  try {
    beast::tcp_stream stream(connect_loopback(io, port));
    beast::flat_buffer buffer;
    for (const auto& r : requests) out.push_back(exchange(stream, buffer, r));
  } catch (const std::exception& e) {
    Reply r;
    r.error = e.what();
    out.push_back(r);
  }
  return out;
}

Reply send_raw(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  try {
    auto s = connect_loopback(io, port);
    asio::write(s, asio::buffer(bytes));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    http::read(s, buffer, parser, ec);
    if (ec && !parser.is_header_done()) {
      Reply out;
      out.error = ec.message();
      return out;
    }
    return from_beast(parser.get());
  } catch (const std::exception& e) {
    Reply r;
    r.error = e.what();
    return r;
  }
}

Reply send_tls(std::uint16_t port, const std::string& fingerprint, const Request& request) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  pin(ctx, fingerprint);
  try {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(connect_loopback(io, port)), ctx);
    stream.handshake(asio::ssl::stream_base::client);
    beast::flat_buffer buffer;
    return exchange(stream, buffer, request);
  } catch (const std::exception& e) {
    Reply r;
    r.error = e.what();
    return r;
  }
}

Command run_command(const std::string& command) {
  Command c;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return c;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
  int st = ::pclose(p);
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return c;
}

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// ---------------------------------------------------------------------------------------------

struct WsClient::Impl {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  bool connected = false;
  int refusal = 0;
  std::string error;
  std::optional<std::uint16_t> close_code;
  bool close_received = false;

  // Runs the io_context until `done` or the timeout; cancels the socket on timeout.
  template <class Start>
  boost::system::error_code run(Start start, std::chrono::milliseconds timeout) {
    boost::system::error_code result = asio::error::timed_out;
    bool done = false;
    start([&](boost::system::error_code ec) {
      result = ec;
      done = true;
    });
    io.restart();
    io.run_for(timeout);
    if (!done) {
      boost::system::error_code ignored;
      lowest().socket().cancel(ignored);
      io.restart();
      io.run_for(std::chrono::seconds(2));
      result = asio::error::timed_out;
    }
    return result;
  }

  beast::tcp_stream& lowest() {
    if (plain) return beast::get_lowest_layer(*plain);
    return beast::get_lowest_layer(*secure);
  }
};

WsClient::WsClient(std::uint16_t port, Options o) : impl_(std::make_unique<Impl>()) {
  auto& I = *impl_;
  try {
    auto sock = connect_loopback(I.io, port);
    websocket::response_type res;
    auto decorate = [&o](websocket::request_type& req) {
      for (const auto& [n, v] : o.headers) req.set(n, v);
    };
    boost::system::error_code ec;
    if (o.tls_fingerprint) {
      pin(I.ctx, *o.tls_fingerprint);
      I.secure.emplace(beast::tcp_stream(std::move(sock)), I.ctx);
      I.secure->next_layer().handshake(asio::ssl::stream_base::client, ec);
      if (!ec) {
        I.secure->set_option(websocket::stream_base::decorator(decorate));
        I.secure->read_message_max(64 * 1024 * 1024);
        I.secure->handshake(res, o.host, o.target, ec);
      }
    } else {
      I.plain.emplace(beast::tcp_stream(std::move(sock)));
      I.plain->set_option(websocket::stream_base::decorator(decorate));
      I.plain->read_message_max(64 * 1024 * 1024);
      I.plain->handshake(res, o.host, o.target, ec);
    }
    if (ec) {
      I.error = ec.message();
      if (res.result_int() != 101) I.refusal = static_cast<int>(res.result_int());
      return;
    }
    I.connected = true;
  } catch (const std::exception& e) {
    I.error = e.what();
  }
}

WsClient::~WsClient() = default;

bool WsClient::connected() const { return impl_->connected; }
int WsClient::refusal_status() const { return impl_->refusal; }
const std::string& WsClient::error() const { return impl_->error; }

bool WsClient::send_text(const std::string& text) {
  boost::system::error_code ec;
  if (impl_->plain) {
    impl_->plain->text(true);
    impl_->plain->write(asio::buffer(text), ec);
  } else if (impl_->secure) {
    impl_->secure->text(true);
    impl_->secure->write(asio::buffer(text), ec);
  }
  return !ec;
}

bool WsClient::send_binary(const std::string& bytes) {
  boost::system::error_code ec;
  if (impl_->plain) {
    impl_->plain->binary(true);
    impl_->plain->write(asio::buffer(bytes), ec);
  } else if (impl_->secure) {
    impl_->secure->binary(true);
    impl_->secure->write(asio::buffer(bytes), ec);
  }
  return !ec;
}

std::optional<WsClient::Message> WsClient::read(std::chrono::milliseconds timeout) {
  auto& I = *impl_;
  if (!I.connected) return std::nullopt;
  beast::flat_buffer buffer;
  bool text = true;
  auto ec = I.run(
      [&](auto done) {
        if (I.plain) I.plain->async_read(buffer, [done](auto ec, std::size_t) { done(ec); });
        else I.secure->async_read(buffer, [done](auto ec, std::size_t) { done(ec); });
      },
      timeout);
  if (ec) {
    if (ec == websocket::error::closed) {
      I.close_received = true;
      auto reason = I.plain ? I.plain->reason() : I.secure->reason();
      if (reason.code != websocket::close_code::none) I.close_code = static_cast<std::uint16_t>(reason.code);
    }
    I.error = ec.message();
    return std::nullopt;
  }
  text = I.plain ? I.plain->got_text() : I.secure->got_text();
  return Message{text, beast::buffers_to_string(buffer.data())};
}

void WsClient::close(std::uint16_t code, const std::string& reason) {
  auto& I = *impl_;
  if (!I.connected) return;
  websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
  I.run(
      [&](auto done) {
        if (I.plain) I.plain->async_close(cr, [done](auto ec) { done(ec); });
        else I.secure->async_close(cr, [done](auto ec) { done(ec); });
      },
      std::chrono::seconds(5));
}

std::optional<std::uint16_t> WsClient::close_code() const { return impl_->close_code; }
bool WsClient::close_received() const { return impl_->close_received; }

namespace {

// The socket of this process whose peer is 127.0.0.1:`port`, or -1.
int socket_with_peer_port(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return fd;
  }
  return -1;
}

}  // namespace

bool WsClient::wait_taken_in_by_server() {
  auto& socket = impl_->lowest().socket();
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return false;
  for (int i = 0; i < 1000; ++i) {
    int unacked = 0, unread = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &unacked) != 0) return false;
    int server_fd = socket_with_peer_port(local.port());
    if (server_fd >= 0 && ::ioctl(server_fd, SIOCINQ, &unread) == 0 && unacked == 0 && unread == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace harness
