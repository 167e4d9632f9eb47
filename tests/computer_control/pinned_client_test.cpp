// The pinned TLS client against openssl s_server with P-256 certificates made by openssl req,
// inside a network namespace of the test's own; and the security codes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "computer_control/computer_control.h"
#include "net_helpers.h"
#include "fixtures/common.h"

namespace computer_control {
namespace {

using testing::Background;
using testing::run;

struct Certificate {
  std::string cert, key, fingerprint;
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A self-signed P-256 certificate for another host name, and its SHA-256 fingerprint.
std::optional<Certificate> make_certificate(const fixtures::TempDir& dir, const std::string& name) {
  Certificate c{(dir.path() / (name + ".pem")).string(), (dir.path() / (name + ".key")).string(), ""};
  auto made = fixtures::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
                                    "/CN=somewhere.else.example -days 2 -keyout '" + c.key + "' -out '" + c.cert +
                                    "' 2>&1");
  if (made.status != 0) return std::nullopt;
  return c;
}

// The same key under a certificate whose validity ended a year ago.
std::optional<Certificate> make_expired(const fixtures::TempDir& dir) {
  Certificate c{(dir.path() / "expired.pem").string(), (dir.path() / "expired.key").string(), ""};
  const std::string script =
      "import datetime,sys\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.x509.oid import NameOID\n"
      "k=ec.generate_private_key(ec.SECP256R1())\n"
      "n=x509.Name([x509.NameAttribute(NameOID.COMMON_NAME,'old.example')])\n"
      "now=datetime.datetime.utcnow()\n"
      "c=(x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key(k.public_key())"
      ".serial_number(7).not_valid_before(now-datetime.timedelta(days=400))"
      ".not_valid_after(now-datetime.timedelta(days=365)).sign(k,hashes.SHA256()))\n"
      "open(sys.argv[1],'wb').write(c.public_bytes(serialization.Encoding.PEM))\n"
      "open(sys.argv[2],'wb').write(k.private_bytes(serialization.Encoding.PEM,"
      "serialization.PrivateFormat.PKCS8,serialization.NoEncryption()))\n";
  const auto py = dir.path() / "expired.py";
  std::ofstream(py) << script;
  if (fixtures::run_command("python3 '" + py.string() + "' '" + c.cert + "' '" + c.key + "' 2>&1").status != 0)
    return std::nullopt;
  return c;
}

std::string fingerprint_of(const std::string& cert) {
  return trimmed(fixtures::run_command("openssl x509 -in '" + cert + "' -outform der | sha256sum | cut -d' ' -f1").output);
}

support::Result<HttpAnswer> fetch(std::string_view pin, int port, std::string target = "/") {
  auto client = pinned_client(pin);
  if (!client) return support::fail(client.error());
  HttpCall call;
  call.host = "127.0.0.1";
  call.port = static_cast<std::uint16_t>(port);
  call.target = std::move(target);
  return run(client->send(call));
}

class PinnedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fixtures::run_command("command -v openssl").status != 0) GTEST_SKIP() << "openssl is not installed";
    ENTER_OWN_NETWORK_NAMESPACE();
    auto made = make_certificate(dir_, "server");
    ASSERT_TRUE(made);
    cert_ = *made;
    cert_.fingerprint = fingerprint_of(cert_.cert);
    ASSERT_EQ(cert_.fingerprint.size(), 64u);
  }

  // s_server on 127.0.0.1:port with this certificate; -www answers every GET with a 200 page,
  // -HTTP serves files of its folder as complete HTTP answers.
  std::unique_ptr<Background> serve(const Certificate& c, int port, const char* mode = "-www") {
    auto server = std::make_unique<Background>("cd '" + dir_.path().string() + "' && exec openssl s_server -quiet " +
                                               mode + " -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
                                               c.cert + "' -key '" + c.key + "' >/dev/null 2>&1");
    EXPECT_TRUE(testing::wait_for_listener("127.0.0.1", port));
    return server;
  }

  fixtures::TempDir dir_;
  Certificate cert_;
};

TEST_F(PinnedClientTest, ThePinIsTheWholeTrustDecision) {
  auto server = serve(cert_, 4180);
  // Another host name than the one dialled, no authority: accepted on the pin alone, in either case.
  for (const std::string& pin : {cert_.fingerprint, [&] {
         std::string upper = cert_.fingerprint;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }()}) {
    auto answer = fetch(pin, 4180);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_NE(answer->body.find("s_server"), std::string::npos) << answer->body;
  }
  // One digit off: the handshake fails and the caller's error says why.
  std::string off = cert_.fingerprint;
  off[63] = off[63] == '0' ? '1' : '0';
  auto refused = fetch(off, 4180);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Orbalune certificate fingerprint changed"), std::string::npos) << refused.error();
}

TEST_F(PinnedClientTest, AnExpiredCertificateIsAcceptedOnItsPin) {
  auto expired = make_expired(dir_);
  if (!expired) GTEST_SKIP() << "python3-cryptography could not make a certificate";
  expired->fingerprint = fingerprint_of(expired->cert);
  auto server = serve(*expired, 4181);
  auto answer = fetch(expired->fingerprint, 4181);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200u);
  // The certificate of another server is refused however valid it is.
  auto other = fetch(cert_.fingerprint, 4181);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("Orbalune certificate fingerprint changed"), std::string::npos) << other.error();
}

TEST_F(PinnedClientTest, ARedirectReachesTheCaller) {
  std::ofstream(dir_.path() / "moved") << "HTTP/1.0 302 Found\r\nLocation: https://127.0.0.1:9/elsewhere\r\n"
                                          "Content-Length: 0\r\n\r\n";
  auto server = serve(cert_, 4182, "-HTTP");
  auto answer = fetch(cert_.fingerprint, 4182, "/moved");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 302u);
}

TEST_F(PinnedClientTest, ASilentListenerFailsByTheTotalTimeLimit) {
  // Listening, never accepting: the connection stands (in the backlog), the handshake never
  // gets an answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(4183);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto answer = fetch(cert_.fingerprint, 4183);
  ::close(fd);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
  EXPECT_EQ(pinned_client(cert_.fingerprint)->limit(), std::chrono::seconds(6));
}

TEST(SecurityCode, Normalisation) {
  const std::string hint = "Enter the 12-character security code shown on the other computer";
  struct Case {
    const char* typed;
    const char* code;  // null: refused
  };
  const Case cases[] = {
      {"0123456789ab", "0123456789ab"},
      {"0123456789AB", "0123456789ab"},
      {"0123-4567-89AB", "0123456789ab"},
      {"01 23 45 67 89 ab", "0123456789ab"},
      {"  0123456789ab\t", "0123456789ab"},
      {"\t0123-4567 89ab ", "0123456789ab"},
      {"--0123456789ab--", "0123456789ab"},
      {"0123456789a", nullptr},
      {"0123456789abcd", nullptr},
      {"0123456789ag", nullptr},
      {"012345\t6789ab", nullptr},
      {"0123_456789ab", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto code = normalize_security_code(c.typed);
    if (c.code) {
      ASSERT_TRUE(code) << c.typed;
      EXPECT_EQ(*code, c.code) << c.typed;
    } else {
      ASSERT_FALSE(code) << c.typed;
      EXPECT_EQ(code.error(), hint);
    }
  }
  const std::string fp = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(security_code_matches(fp, "0123456789ab"));
  EXPECT_FALSE(security_code_matches(fp, "23456789abcd"));  // from the middle
  EXPECT_FALSE(security_code_matches(fp, "0123456789ac"));
}

}  // namespace
}  // namespace computer_control
