// The update check against a real HTTPS server on 127.0.0.1 (tests/desktop/update_server.py)
// whose certificate comes from a test authority that replaces the certificate store: the
// request's headers, error statuses, the size limit (read and announced), a server that never
// answers, and a redirect to plain http.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/update.h"
#include "fixtures/common.h"
#include "fixtures/python_child.h"

namespace {

class UpdateServer {
 public:
  UpdateServer() : child_(fixtures::test_source("desktop/update_server.py"), {dir_.path().string()}) {
    port_ = child_.port();
  }
  int port() const { return port_; }
  desktop_update::Settings settings(const std::string& site_case, std::chrono::milliseconds limit =
                                                                      std::chrono::seconds(6)) const {
    desktop_update::Settings s;
    s.site = "https://127.0.0.1:" + std::to_string(port_) + "/" + site_case;
    s.ca_file = (dir_.path() / "ca.pem").string();
    s.limit = limit;
    return s;
  }

 private:
  fixtures::TempDir dir_;
  fixtures::PythonChild child_;
  int port_ = 0;
};

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "the HTTPS server needs python3-cryptography";
    server_.emplace();
    ASSERT_NE(server_->port(), 0);
  }
  std::optional<UpdateServer> server_;
};

TEST_F(UpdateCheck, Outcomes) {
  struct Case {
    const char* site;
    const char* expected;  // the whole status, or the start of the error sentence
  };
  const Case cases[] = {
      {"ok",
       R"({"currentVersion":"0.1.19","latestVersion":"0.1.20","minimumSupportedVersion":"0.1.0","channel":"macos","updateAvailable":true,"updateRequired":false,"publishedAt":"2026-02-03T04:05:06Z"})"},
      // 16,384 bytes are read and evaluated.
      {"exact",
       R"({"currentVersion":"0.1.19","latestVersion":"0.1.20","minimumSupportedVersion":"0.1.0","channel":"macos","updateAvailable":true,"updateRequired":false,"publishedAt":"2026-02-03T04:05:06Z"})"},
      {"missing", "update service returned an error: HTTP status 404 Not Found"},
      {"over", "update information is unexpectedly large"},
      {"over-chunked", "update information is unexpectedly large"},
      // Refused from its Content-Length, long before the 6 s limit.
      {"announced", "update information is unexpectedly large"},
      {"to-http", "could not retrieve update information: "},
  };
  for (const Case& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    auto status = desktop_update::check(server_->settings(c.site), "0.1.19");
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string expected = c.expected;
    if (expected.starts_with("{")) {
      ASSERT_TRUE(status) << c.site << ": " << status.error();
      EXPECT_EQ(desktop_update::to_json(*status).dump(), expected);
    } else {
      ASSERT_FALSE(status) << c.site;
      EXPECT_TRUE(status.error().starts_with(expected)) << c.site << ": " << status.error();
    }
    if (std::string(c.site) == "announced") {
      EXPECT_LT(took, std::chrono::seconds(6)) << "read instead of refused";
    }
  }
}

TEST_F(UpdateCheck, SilentServerRunsOutOfTime) {
  auto status = desktop_update::check(server_->settings("silent", std::chrono::milliseconds(500)), "0.1.19");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("could not retrieve update information: ")) << status.error();
  EXPECT_NE(status.error().find("timed out"), std::string::npos) << status.error();
}

TEST_F(UpdateCheck, OnlyHttpsAndOnlyTheGivenAuthority) {
  desktop_update::Settings plain = server_->settings("ok");
  plain.site = "http://127.0.0.1:" + std::to_string(server_->port()) + "/ok";
  auto refused = desktop_update::check(plain, "0.1.19");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not initialize update check: the product site address must be an https address");

  // Without the test authority the server's certificate is not trusted.
  desktop_update::Settings untrusted = server_->settings("ok");
  fixtures::TempDir empty;
  untrusted.ca_file = (empty.path() / "none.pem").string();
  auto rejected = desktop_update::check(untrusted, "0.1.19");
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().starts_with("could not retrieve update information: ")) << rejected.error();
}

}  // namespace
