// The desktop's long-lived TLS identity: one self-signed certificate whose SHA-256
// fingerprint devices pin. Created once, when neither of its files exists, and never rotated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/private_file.h"
#include "support/result.h"

namespace boost::asio::ssl {
class context;
}

namespace transport_security {

inline constexpr const char* kCertificateFile = "transport-identity.der";
inline constexpr const char* kKeyFile = "transport-identity-key.der";
inline constexpr const char* kLockFile = "transport-identity.lock";

// Cheap to copy; every part immutable and shared.
struct TransportIdentity {
  std::shared_ptr<const std::vector<std::uint8_t>> certificate;  // DER, as stored
  std::shared_ptr<const std::vector<std::uint8_t>> private_key;  // DER (PKCS#8 when made here)
  std::shared_ptr<const std::string> fingerprint;                // 64 lower-case hex digits

  // Loads the identity from `config_dir`, creating it when neither file exists. Blocking:
  // serialised across threads and processes by an advisory lock on the lock file.
  static support::Result<TransportIdentity> load_or_create(const std::optional<std::filesystem::path>& config_dir);

  // The TLS server context: TLS 1.2 and 1.3, no client authentication, this certificate and
  // key, ALPN "http/1.1" only. Blocking; run it on the blocking pool from the runtime.
  support::Result<std::shared_ptr<boost::asio::ssl::context>> tls_context() const;

  // The first 12 characters of the fingerprint in upper case.
  std::string security_code() const;
};

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string hex_sha256(std::span<const std::uint8_t> bytes);

support::Status persist_private_identity(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                                         std::span<const std::uint8_t> cert, std::span<const std::uint8_t> key);

// The owner-only atomic writer every store uses.
using support::write_private_file;

}  // namespace transport_security
