#include "transport_security/identity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

#include "support/random.h"

namespace transport_security {

namespace {

constexpr const char* kIncomplete = "transport identity is incomplete or corrupt; refusing to rotate it silently";

// The text of the oldest queued OpenSSL error (or `what` alone when the queue is empty);
// clears the queue so later calls start clean.
std::string openssl_error(std::string_view what) {
  std::string out(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Holds a descriptor with an exclusive advisory lock; closing it releases the lock.
class LockedFile {
 public:
  explicit LockedFile(int fd) : fd_(fd) {}
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

enum class ReadState { Ok, NotFound, Failed };
struct FileRead {
  ReadState state = ReadState::Failed;
  std::vector<std::uint8_t> bytes;
};

// Anything at the name other than a regular file (a FIFO, a socket, a directory) is a failed
// read, found without waiting on it.
FileRead read_whole(const std::filesystem::path& path) {
  auto bytes = support::read_file_bytes(path);
  if (bytes) return {ReadState::Ok, std::move(*bytes)};
  return {bytes.error().missing ? ReadState::NotFound : ReadState::Failed, {}};
}

struct Generated {
  std::vector<std::uint8_t> certificate;
  std::vector<std::uint8_t> key;
};

support::Result<Generated> generate_certificate() {
  ERR_clear_error();
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return support::fail(openssl_error("could not generate the P-256 key"));

  Cert cert(X509_new());
  if (!cert) return support::fail(openssl_error("could not allocate the certificate"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return support::fail(openssl_error("could not set the certificate version"));

  // A random positive serial number of 16 bytes.
  std::uint8_t serial_bytes[16];
  support::random_fill(serial_bytes);
  serial_bytes[0] &= 0x7f;
  serial_bytes[0] |= 0x01;
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return support::fail(openssl_error("could not set the certificate serial number"));

  // Times before 2050 are UTCTime, later ones GeneralizedTime, as X.509 requires.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
    return support::fail(openssl_error("could not set the certificate validity"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orbalune self signed cert"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    return support::fail(openssl_error("could not set the certificate name"));
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return support::fail(openssl_error("could not set the certificate key"));

  std::unique_ptr<GENERAL_NAMES, NamesFree> sans(GENERAL_NAMES_new());
  if (!sans) return support::fail(openssl_error("could not allocate the subject alternative names"));
  for (const char* dns : {"localhost", "orbalune.local"}) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!gn || !ia5 || ASN1_STRING_set(ia5, dns, -1) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(ia5);
      return support::fail(openssl_error("could not build the subject alternative names"));
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(sans.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return support::fail(openssl_error("could not build the subject alternative names"));
    }
  }
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, 0) != 1)
    return support::fail(openssl_error("could not add the subject alternative names"));

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return support::fail(openssl_error("could not sign the certificate"));

  Generated out;
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return support::fail(openssl_error("could not encode the certificate"));
  out.certificate.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.certificate.data();
  if (i2d_X509(cert.get(), &p) != n) return support::fail(openssl_error("could not encode the certificate"));

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return support::fail(openssl_error("could not export the private key"));
  n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (n <= 0) return support::fail(openssl_error("could not encode the private key"));
  out.key.resize(static_cast<std::size_t>(n));
  p = out.key.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != n) return support::fail(openssl_error("could not encode the private key"));
  return out;
}

// ALPN: this server speaks HTTP/1.1 only. A client that offers ALPN without "http/1.1" is
// refused with the no_application_protocol alert rather than served a protocol it did not ask for.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  static const unsigned char kServerProtocols[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kServerProtocols, sizeof kServerProtocols - 1, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

std::string hex_sha256(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // SHA-256 of memory cannot fail short of a broken library; there is no value to return.
    std::fputs("[brisquell] SHA-256 failed\n", stderr);
    std::abort();
  }
  return support::to_hex({digest, len});
}

support::Status persist_private_identity(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                                         std::span<const std::uint8_t> cert, std::span<const std::uint8_t> key) {
  if (auto r = write_private_file(cert_path, cert); !r) return r;
  return write_private_file(key_path, key);
}

support::Result<TransportIdentity> TransportIdentity::load_or_create(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir || config_dir->empty()) return support::fail("configuration directory unavailable");
  const std::filesystem::path& dir = *config_dir;

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return support::fail("could not create " + dir.string() + ": " + ec.message());

  const auto lock_path = dir / kLockFile;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return support::fail(errno_text("could not open", lock_path, errno));
  LockedFile lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) break;
    if (errno == EINTR) continue;
    return support::fail(errno_text("could not lock", lock_path, errno));
  }

  const auto cert_path = dir / kCertificateFile;
  const auto key_path = dir / kKeyFile;
  // Under the lock no other start is writing them: what is left of interrupted writes goes.
  support::remove_stale_temporaries(cert_path);
  support::remove_stale_temporaries(key_path);
  FileRead cert = read_whole(cert_path);
  FileRead key = read_whole(key_path);

  if (cert.state == ReadState::NotFound && key.state == ReadState::NotFound) {
    auto generated = generate_certificate();
    if (!generated) return support::fail(generated.error());
    if (auto w = persist_private_identity(cert_path, key_path, generated->certificate, generated->key); !w)
      return support::fail(w.error());
    cert.bytes = std::move(generated->certificate);
    key.bytes = std::move(generated->key);
  } else if (cert.state == ReadState::Ok && key.state == ReadState::Ok && !cert.bytes.empty() && !key.bytes.empty()) {
    // Used exactly as stored; damage shows when the TLS context is built.
  } else {
    return support::fail(kIncomplete);
  }

  TransportIdentity id;
  auto fp = hex_sha256(cert.bytes);
  id.certificate = std::make_shared<const std::vector<std::uint8_t>>(std::move(cert.bytes));
  id.private_key = std::make_shared<const std::vector<std::uint8_t>>(std::move(key.bytes));
  id.fingerprint = std::make_shared<const std::string>(std::move(fp));
  return id;
}

std::string TransportIdentity::security_code() const {
  std::string code = fingerprint ? fingerprint->substr(0, 12) : std::string();
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return code;
}

support::Result<std::shared_ptr<boost::asio::ssl::context>> TransportIdentity::tls_context() const {
  if (!certificate || !private_key) return support::fail("transport identity is empty");
  // OpenSSL 3 loads its default provider on first use; initialising here only makes sure the
  // library is ready before the context is built, and is a no-op when already done.
  OPENSSL_init_ssl(0, nullptr);
  ERR_clear_error();

  std::shared_ptr<boost::asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return support::fail(std::string("could not create the TLS context: ") + e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return support::fail(openssl_error("could not set the TLS versions"));
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);

  const unsigned char* p = certificate->data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(certificate->size())));
  if (!cert || p != certificate->data() + certificate->size())
    return support::fail(openssl_error("the transport certificate cannot be read"));
  if (SSL_CTX_use_certificate(native, cert.get()) != 1) return support::fail(openssl_error("the transport certificate cannot be used"));

  p = private_key->data();
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(private_key->size())));
  if (!key) return support::fail(openssl_error("the transport private key cannot be read"));
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1) return support::fail(openssl_error("the transport private key cannot be used"));
  if (SSL_CTX_check_private_key(native) != 1)
    return support::fail(openssl_error("the transport private key does not match the certificate"));

  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  return ctx;
}

}  // namespace transport_security
