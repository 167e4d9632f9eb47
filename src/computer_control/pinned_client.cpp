// The pinned TLS client and the security codes. Trust in another computer is its certificate's
// SHA-256 fingerprint, verified when the two were paired: OpenSSL's chain building is replaced
// by a comparison of that digest (SSL_CTX_set_cert_verify_callback), SSL_VERIFY_PEER stays on
// so the comparison runs, and the handshake signatures are still checked by OpenSSL.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>

#include "computer_control/computer_control.h"
#include "computer_control/pinned_tls.h"
#include "support/random.h"
#include "support/utf8.h"

namespace computer_control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr const char* kPinRefused = "Orbalune certificate fingerprint changed";
constexpr std::string_view kCodeHint = "Enter the 12-character security code shown on the other computer";
constexpr std::size_t kAnswerLimit = 1u << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Where one connection's verdict is kept for its caller: set on the SSL object through ex_data.
struct PinVerdict {
  bool refused = false;
};

int verdict_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int check_pin(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const FingerprintVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  bool accepted = false;
  if (leaf) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(leaf, &der);
    if (n > 0) {
      unsigned char md[32];
      unsigned int md_len = 0;
      if (EVP_Digest(der, static_cast<std::size_t>(n), md, &md_len, EVP_sha256(), nullptr) == 1 && md_len == 32)
        accepted = support::to_hex(std::span<const std::uint8_t>(md, 32)) == verifier->expected;
    }
    OPENSSL_free(der);
  }
  if (accepted) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl)
    if (auto* verdict = static_cast<PinVerdict*>(SSL_get_ex_data(ssl, verdict_index()))) verdict->refused = true;
  return 0;
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  std::string text = ec.message();
  return text;
}

}  // namespace

// ---- Security codes ---------------------------------------------------------------------------

support::Result<std::string> normalize_security_code(std::string_view typed) {
  std::string_view trimmed = support::trim_unicode_space(typed);
  std::string code;
  for (char c : trimmed)
    if (c != ' ' && c != '-') code.push_back(c);
  code = lower(code);
  if (code.size() != 12 || !std::all_of(code.begin(), code.end(), is_hex)) return support::fail(std::string(kCodeHint));
  return code;
}

bool security_code_matches(std::string_view fingerprint, std::string_view code) {
  return lower(fingerprint).starts_with(code);
}

// ---- TLS configuration ------------------------------------------------------------------------

struct PinnedTlsConfig::Impl {
  FingerprintVerifier verifier;
  asio::ssl::context context{asio::ssl::context::tls_client};
};

PinnedTlsConfig::PinnedTlsConfig(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
const FingerprintVerifier& PinnedTlsConfig::verifier() const { return impl_->verifier; }

std::string FingerprintVerifier::describe() const {
  return "FingerprintVerifier { expected: \"" + expected + "\", algorithms: \"OpenSSL default provider\" }";
}

support::Result<PinnedTlsConfig> pinned_tls_config(std::string_view fingerprint) {
  std::shared_ptr<PinnedTlsConfig::Impl> impl;
  try {
    impl = std::make_shared<PinnedTlsConfig::Impl>();
  } catch (const std::exception& e) {
    return support::fail(e.what());
  }
  impl->verifier.expected = lower(fingerprint);
  SSL_CTX* ctx = impl->context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, 0) != 1) {
    return support::fail("could not limit the TLS versions: " + std::string(ERR_reason_error_string(ERR_get_error())));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, check_pin, &impl->verifier);
  return PinnedTlsConfig(std::move(impl));
}

// ---- HTTP client ------------------------------------------------------------------------------

HttpClient::HttpClient(std::optional<PinnedTlsConfig> tls, std::chrono::milliseconds limit)
    : tls_(std::move(tls)), limit_(limit) {}

namespace {

http::request<http::string_body> build_request(const HttpCall& call) {
  http::request<http::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  req.set(http::field::host, call.host + ":" + std::to_string(call.port));
  req.set(http::field::user_agent, "Orbalune");
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : call.headers) req.set(name, value);
  if (call.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *call.json_body;
  }
  req.prepare_payload();
  return req;
}

template <class Stream>
asio::awaitable<support::Result<HttpAnswer>> exchange(Stream& stream, const HttpCall& call) {
  auto req = build_request(call);
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return support::fail("error sending request: " + describe(wec));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerLimit);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec == asio::ssl::error::stream_truncated && !parser.is_done() && parser.is_header_done()) {
    // A peer that ends the TLS stream without close_notify after a body that runs to the end.
    boost::system::error_code eof;
    parser.put_eof(eof);
    if (!eof) rec = {};
  }
  if (rec) co_return support::fail("error reading response: " + describe(rec));
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  answer.body = std::move(parser.get().body());
  co_return answer;
}

}  // namespace

asio::awaitable<support::Result<HttpAnswer>> HttpClient::send(HttpCall call) const {
  auto executor = co_await asio::this_coro::executor;
  auto address = parse_ip_address(call.host.starts_with('[') && call.host.ends_with(']')
                                      ? std::string_view(call.host).substr(1, call.host.size() - 2)
                                      : std::string_view(call.host));
  if (!address) co_return support::fail("invalid host " + call.host);
  const asio::ip::tcp::endpoint endpoint(*address, call.port);
  const auto deadline = std::chrono::steady_clock::now() + limit_;

  beast::tcp_stream tcp(executor);
  tcp.expires_at(deadline);
  auto [cec] = co_await tcp.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return support::fail("error trying to connect: " + describe(cec));
  if (!tls_) {
    tcp.expires_at(deadline);
    auto answer = co_await exchange(tcp, call);
    co_return answer;
  }

  PinnedTlsStream tls = pinned_stream(std::move(tcp), *tls_);
  beast::get_lowest_layer(tls).expires_at(deadline);
  if (auto shaken = co_await pinned_handshake(tls); !shaken) co_return support::fail(shaken.error());
  beast::get_lowest_layer(tls).expires_at(deadline);
  auto answer = co_await exchange(tls, call);
  co_return answer;
}

PinnedTlsStream pinned_stream(beast::tcp_stream tcp, const PinnedTlsConfig& config) {
  return PinnedTlsStream(std::move(tcp), config.impl()->context);
}

asio::awaitable<support::Status> pinned_handshake(PinnedTlsStream& tls) {
  PinVerdict verdict;
  SSL_set_ex_data(tls.native_handle(), verdict_index(), &verdict);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  SSL_set_ex_data(tls.native_handle(), verdict_index(), nullptr);
  if (hec) {
    if (verdict.refused) co_return support::fail(std::string("TLS handshake failed: ") + kPinRefused);
    co_return support::fail("TLS handshake failed: " + describe(hec));
  }
  co_return support::Status{};
}

support::Result<HttpClient> pinned_client(std::string_view fingerprint) {
  auto config = pinned_tls_config(fingerprint);
  if (!config) return support::fail(config.error());
  return HttpClient(std::move(*config), kPinnedLimit);
}

}  // namespace computer_control
