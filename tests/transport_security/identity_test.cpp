// The transport identity on disk: created once, loaded unchanged for ever, never rotated
// when half-present, and serialised across threads and processes by its lock file.
#include "transport_security/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "fixtures/common.h"
#include "support/private_file.h"

namespace fs = std::filesystem;
using transport_security::TransportIdentity;

namespace {

constexpr const char* kIncomplete = "transport identity is incomplete or corrupt; refusing to rotate it silently";

std::string read_bytes(const fs::path& p) {
  auto r = support::read_file(p);
  if (!r) throw std::runtime_error(r.error().message);
  return *r;
}

void write_bytes(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

std::unique_ptr<X509, X509Free> parse_cert(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(TransportIdentity, CreatedOnceThenLoadedUnchanged) {
  fixtures::TempDir tmp;
  auto dir = tmp.path() / "nested" / "config";  // missing parents are created
  auto first = TransportIdentity::load_or_create(dir);
  ASSERT_TRUE(first) << first.error();

  EXPECT_EQ(fixtures::file_mode(dir / "transport-identity.der"), 0600u);
  EXPECT_EQ(fixtures::file_mode(dir / "transport-identity-key.der"), 0600u);
  ASSERT_TRUE(fs::exists(dir / "transport-identity.lock"));
  EXPECT_EQ(fs::file_size(dir / "transport-identity.lock"), 0u);
  for (auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  auto cert_on_disk = read_bytes(dir / "transport-identity.der");
  auto key_on_disk = read_bytes(dir / "transport-identity-key.der");
  EXPECT_EQ(std::string(first->certificate->begin(), first->certificate->end()), cert_on_disk);
  EXPECT_EQ(std::string(first->private_key->begin(), first->private_key->end()), key_on_disk);

  EXPECT_TRUE(std::regex_match(*first->fingerprint, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(*first->fingerprint, transport_security::hex_sha256(*first->certificate));
  std::string code = first->security_code();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-F]{12}"))) << code;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(std::tolower(static_cast<unsigned char>(code[i])), (*first->fingerprint)[i]);

  auto second = TransportIdentity::load_or_create(dir);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second->fingerprint, *first->fingerprint);
  EXPECT_EQ(*second->certificate, *first->certificate);
  EXPECT_EQ(*second->private_key, *first->private_key);
  EXPECT_EQ(read_bytes(dir / "transport-identity.der"), cert_on_disk);
  EXPECT_EQ(read_bytes(dir / "transport-identity-key.der"), key_on_disk);
}

TEST(TransportIdentity, GeneratedCertificateHasTheAgreedShape) {
  fixtures::TempDir tmp;
  auto id = TransportIdentity::load_or_create(tmp.path());
  ASSERT_TRUE(id) << id.error();
  auto cert = parse_cert(*id->certificate);
  ASSERT_TRUE(cert);

  // Self-signed with ECDSA P-256 and SHA-256.
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  // Subject alternative names, DNS, in this order.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(sans);
  std::vector<std::string> names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    ASSERT_EQ(gn->type, GEN_DNS);
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)), ASN1_STRING_length(gn->d.dNSName));
  }
  GENERAL_NAMES_free(sans);
  EXPECT_EQ(names, (std::vector<std::string>{"localhost", "orbalune.local"}));

  // Validity 1975-01-01 to 4096-01-01, midnight UTC.
  struct tm from {}, to {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &from), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &to), 1);
  EXPECT_EQ(from.tm_year + 1900, 1975);
  EXPECT_EQ(from.tm_mon, 0);
  EXPECT_EQ(from.tm_mday, 1);
  EXPECT_EQ(from.tm_hour + from.tm_min + from.tm_sec, 0);
  EXPECT_EQ(to.tm_year + 1900, 4096);
  EXPECT_EQ(to.tm_mon, 0);
  EXPECT_EQ(to.tm_mday, 1);
  EXPECT_EQ(to.tm_hour + to.tm_min + to.tm_sec, 0);

  // The key file is PKCS#8 and holds the certificate's key.
  const unsigned char* p = id->private_key->data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(id->private_key->size()));
  ASSERT_TRUE(p8);
  EXPECT_EQ(p, id->private_key->data() + id->private_key->size());
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key, pub), 1);
  EVP_PKEY_free(key);

  EXPECT_TRUE(id->tls_context());
}

TEST(TransportIdentity, HexSha256) {
  const std::string abc = "abc";
  EXPECT_EQ(transport_security::hex_sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(transport_security::hex_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TransportIdentity, NoConfigurationDirectory) {
  auto r = TransportIdentity::load_or_create(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "configuration directory unavailable");
}

TEST(TransportIdentity, LockFileIsNeverTruncated) {
  fixtures::TempDir tmp;
  write_bytes(tmp.path() / "transport-identity.lock", "left by an operator");
  ASSERT_TRUE(TransportIdentity::load_or_create(tmp.path()));
  EXPECT_EQ(read_bytes(tmp.path() / "transport-identity.lock"), "left by an operator");
}

// Every in-between state is refused and leaves whatever is on disk exactly as it was.
TEST(TransportIdentity, RefusesHalfPresentIdentityAndTouchesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"key missing", [](const fs::path& d) { fs::remove(d / "transport-identity-key.der"); }},
      {"certificate missing", [](const fs::path& d) { fs::remove(d / "transport-identity.der"); }},
      {"empty certificate", [](const fs::path& d) { write_bytes(d / "transport-identity.der", ""); }},
      {"empty key", [](const fs::path& d) { write_bytes(d / "transport-identity-key.der", ""); }},
      {"both empty",
       [](const fs::path& d) {
         write_bytes(d / "transport-identity.der", "");
         write_bytes(d / "transport-identity-key.der", "");
       }},
      {"certificate unreadable (a folder)",
       [](const fs::path& d) {
         fs::remove(d / "transport-identity.der");
         fs::create_directory(d / "transport-identity.der");
       }},
      {"key missing, certificate unreadable",
       [](const fs::path& d) {
         fs::remove(d / "transport-identity-key.der");
         fs::remove(d / "transport-identity.der");
         fs::create_directory(d / "transport-identity.der");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir tmp;
    ASSERT_TRUE(TransportIdentity::load_or_create(tmp.path()));
    c.damage(tmp.path());

    auto snapshot = [&] {
      std::map<std::string, std::string> files;
      for (auto& e : fs::directory_iterator(tmp.path()))
        files[e.path().filename().string()] = e.is_regular_file() ? read_bytes(e.path()) : "<dir>";
      return files;
    };
    auto before = snapshot();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = TransportIdentity::load_or_create(tmp.path());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kIncomplete);
    }
    EXPECT_EQ(snapshot(), before);
  }
}

TEST(TransportIdentity, GarbledFilesLoadButTheTlsContextFails) {
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"garbled certificate", "transport-identity.der", "not a certificate at all"},
      {"garbled key", "transport-identity-key.der", "not a key"},
      {"truncated certificate", "transport-identity.der", ""},  // filled below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir tmp;
    auto good = TransportIdentity::load_or_create(tmp.path());
    ASSERT_TRUE(good);
    std::string bytes = c.bytes;
    if (bytes.empty()) bytes.assign(good->certificate->begin(), good->certificate->begin() + good->certificate->size() / 2);
    write_bytes(tmp.path() / c.file, bytes);

    auto id = TransportIdentity::load_or_create(tmp.path());
    ASSERT_TRUE(id) << id.error();
    auto cert = read_bytes(tmp.path() / "transport-identity.der");
    EXPECT_EQ(*id->fingerprint, transport_security::hex_sha256({reinterpret_cast<const std::uint8_t*>(cert.data()), cert.size()}));
    auto ctx = id->tls_context();
    ASSERT_FALSE(ctx);
    EXPECT_FALSE(ctx.error().empty());
  }
}

TEST(TransportIdentity, KeyOfAnotherIdentityIsRefusedByTheTlsContext) {
  fixtures::TempDir a, b;
  ASSERT_TRUE(TransportIdentity::load_or_create(a.path()));
  ASSERT_TRUE(TransportIdentity::load_or_create(b.path()));
  fs::copy_file(b.path() / "transport-identity-key.der", a.path() / "transport-identity-key.der", fs::copy_options::overwrite_existing);
  auto id = TransportIdentity::load_or_create(a.path());
  ASSERT_TRUE(id);
  auto ctx = id->tls_context();
  ASSERT_FALSE(ctx);
  EXPECT_NE(ctx.error().find("private key"), std::string::npos) << ctx.error();
}

TEST(TransportIdentity, ThreadsOnOneEmptyDirectoryShareOneIdentity) {
  fixtures::TempDir tmp;
  std::vector<std::string> fps(8);
  std::vector<std::thread> threads;
  for (auto& fp : fps)
    threads.emplace_back([&fp, &tmp] {
      auto r = TransportIdentity::load_or_create(tmp.path());
      fp = r ? *r->fingerprint : "error: " + r.error();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(fps.begin(), fps.end()).size(), 1u) << fps[0];
  EXPECT_EQ(fps[0].size(), 64u) << fps[0];
}

TEST(TransportIdentity, TwoProcessesOnOneEmptyDirectoryEndWithOneIdentity) {
  for (int round = 0; round < 5; ++round) {
    fixtures::TempDir tmp;
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(results[0]);
        char c;
        (void)!::read(go[0], &c, 1);  // both start together when the pipe closes
        auto r = TransportIdentity::load_or_create(tmp.path());
        std::string line = (r ? *r->fingerprint : "E" + r.error()) + "\n";
        (void)!::write(results[1], line.data(), line.size());
        ::_exit(r ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(go[1]);  // release both children
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(results[0]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    }
    ASSERT_EQ(out.size(), 2u * 65u) << out;
    EXPECT_EQ(out.substr(0, 65), out.substr(65, 65));
    auto on_disk = read_bytes(tmp.path() / "transport-identity.der");
    EXPECT_EQ(out.substr(0, 64),
              transport_security::hex_sha256({reinterpret_cast<const std::uint8_t*>(on_disk.data()), on_disk.size()}));
  }
}

TEST(TransportIdentity, PersistWritesCertificateThenKey) {
  fixtures::TempDir tmp;
  const std::vector<std::uint8_t> cert{1, 2, 3}, key{4, 5};
  // The key's folder does not exist: the certificate is written, the key is not.
  auto r = transport_security::persist_private_identity(tmp.path() / "c.der", tmp.path() / "missing" / "k.der", cert, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_bytes(tmp.path() / "c.der"), std::string("\x01\x02\x03"));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  // The certificate's folder does not exist: nothing is written at all.
  r = transport_security::persist_private_identity(tmp.path() / "nope" / "c.der", tmp.path() / "k.der", cert, key);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(tmp.path() / "k.der"));
  for (auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
