// The TLS context of the transport identity against a real OpenSSL client on 127.0.0.1 that
// pins the certificate by its SHA-256 fingerprint, the way phones and linked computers do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <string>
#include <thread>

#include "fixtures/common.h"
#include "transport_security/identity.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using transport_security::TransportIdentity;

namespace {

// One connection: accept, TLS handshake, answer one line. Returns what happened.
struct ServerOutcome {
  bool handshake_ok = false;
  std::string error;
};

class OneShotServer {
 public:
  explicit OneShotServer(std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    outcome_ = std::async(std::launch::async, [this] { return serve(); });
  }
  unsigned short port() const { return port_; }
  ServerOutcome outcome() { return outcome_.get(); }

 private:
  ServerOutcome serve() {
    ServerOutcome out;
    try {
      asio::ssl::stream<tcp::socket> stream(io_, *ctx_);
      acceptor_.accept(stream.next_layer());
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        out.error = ec.message();
        return out;
      }
      out.handshake_ok = true;
      asio::streambuf buf;
      asio::read_until(stream, buf, "\n");
      asio::write(stream, asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")));
      stream.shutdown(ec);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  }

  std::shared_ptr<asio::ssl::context> ctx_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::future<ServerOutcome> outcome_;
};

struct ClientResult {
  bool connected = false;
  std::string alpn;
  std::string version;
  std::string peer_fingerprint;
  int client_cert_requests = 0;
  std::string reply;
  std::string error;
};

struct ClientOptions {
  std::string pinned_fingerprint;
  std::string alpn_wire;  // ALPN list in wire form; empty: no ALPN extension
  int version = 0;        // 0: any, else pin the version
};

int g_cert_requests = 0;

// A plain OpenSSL client. It accepts the self-signed certificate only when the SHA-256 of
// the leaf's DER equals the pinned fingerprint.
ClientResult connect_client(unsigned short port, const ClientOptions& opt) {
  ClientResult r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (opt.version) {
    SSL_CTX_set_min_proto_version(ctx, opt.version);
    SSL_CTX_set_max_proto_version(ctx, opt.version);
    // Let this client speak old versions at all, so that the refusal is the server's.
    if (opt.version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX* store) -> int {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // only the leaf matters
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* pin = static_cast<const std::string*>(SSL_get_app_data(ssl));
    unsigned char* der = nullptr;
    int n = i2d_X509(leaf, &der);
    std::string fp = transport_security::hex_sha256({der, static_cast<size_t>(n)});
    OPENSSL_free(der);
    return fp == *pin ? 1 : 0;
  });
  g_cert_requests = 0;
  SSL_CTX_set_client_cert_cb(ctx, [](SSL*, X509**, EVP_PKEY**) -> int {
    ++g_cert_requests;
    return 0;
  });
  if (!opt.alpn_wire.empty())
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(opt.alpn_wire.data()), static_cast<unsigned>(opt.alpn_wire.size()));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.error = "connect failed";
    ::close(fd);
    SSL_CTX_free(ctx);
    return r;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_app_data(ssl, const_cast<std::string*>(&opt.pinned_fingerprint));
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    r.connected = true;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    r.alpn.assign(reinterpret_cast<const char*>(proto), len);
    r.version = SSL_get_version(ssl);
    X509* peer = SSL_get0_peer_certificate(ssl);
    unsigned char* der = nullptr;
    int n = i2d_X509(peer, &der);
    r.peer_fingerprint = transport_security::hex_sha256({der, static_cast<size_t>(n)});
    OPENSSL_free(der);
    std::string req = "GET / HTTP/1.1\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[256];
    int got = SSL_read(ssl, buf, sizeof buf);
    if (got > 0) r.reply.assign(buf, static_cast<size_t>(got));
  } else {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    r.error = buf;
  }
  r.client_cert_requests = g_cert_requests;
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return r;
}

class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = TransportIdentity::load_or_create(dir_.path());
    ASSERT_TRUE(id) << id.error();
    id_ = *id;
    auto ctx = id_.tls_context();
    ASSERT_TRUE(ctx) << ctx.error();
    ctx_ = *ctx;
  }
  fixtures::TempDir dir_;
  TransportIdentity id_;
  std::shared_ptr<asio::ssl::context> ctx_;
};

const std::string kHttp11 = std::string("\x08http/1.1");
const std::string kH2 = std::string("\x02h2");

TEST_F(TlsContextTest, PinnedClientGetsHttp11OverTls12And13WithoutClientCertificate) {
  struct Case {
    const char* name;
    int version;
    std::string alpn;
    const char* expected_version;
    const char* expected_alpn;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3, http/1.1 offered", TLS1_3_VERSION, kHttp11, "TLSv1.3", "http/1.1"},
      {"TLS 1.2, http/1.1 offered", TLS1_2_VERSION, kHttp11, "TLSv1.2", "http/1.1"},
      {"h2 then http/1.1 offered", 0, kH2 + kHttp11, "TLSv1.3", "http/1.1"},
      {"no ALPN offered", 0, "", "TLSv1.3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(ctx_);
    auto r = connect_client(server.port(), {*id_.fingerprint, c.alpn, c.version});
    auto s = server.outcome();
    ASSERT_TRUE(r.connected) << r.error;
    EXPECT_TRUE(s.handshake_ok) << s.error;
    EXPECT_EQ(r.version, c.expected_version);
    EXPECT_EQ(r.alpn, c.expected_alpn);
    EXPECT_EQ(r.peer_fingerprint, *id_.fingerprint);
    EXPECT_EQ(r.client_cert_requests, 0);
    EXPECT_EQ(r.reply, "HTTP/1.1 204 No Content\r\n\r\n");
  }
}

TEST_F(TlsContextTest, RefusedHandshakes) {
  struct Case {
    const char* name;
    std::string pin;
    std::string alpn;
  };
  const std::vector<Case> cases = {
      // The server never answers a client that wants only HTTP/2 with HTTP/1.1.
      {"only h2 offered", *id_.fingerprint, kH2},
      // A client pinning another fingerprint refuses this certificate.
      {"wrong pin", std::string(64, '0'), kHttp11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(ctx_);
    auto r = connect_client(server.port(), {c.pin, c.alpn, 0});
    auto s = server.outcome();
    EXPECT_FALSE(r.connected);
    EXPECT_FALSE(s.handshake_ok);
  }
}

TEST_F(TlsContextTest, OldProtocolVersionsAreRefused) {
  OneShotServer server(ctx_);
  auto r = connect_client(server.port(), {*id_.fingerprint, kHttp11, TLS1_1_VERSION});
  auto s = server.outcome();
  EXPECT_FALSE(r.connected);
  EXPECT_FALSE(s.handshake_ok);
}

}  // namespace
