// The process entry's pure parts: the headless switch, ORBALUNE_PORT, ORBALUNE_HOST,
// ORBALUNE_HTTP_LIMITS and the banner.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop_app/desktop_app.h"

using namespace desktop_app;

namespace {

TEST(HeadlessSwitch, OnlyTheExactWordsAnywhere) {
  struct Case {
    std::vector<std::string_view> args;
    bool headless;
  };
  const std::vector<Case> cases = {
      {{"brisquell-desktop"}, false},
      {{"brisquell-desktop", "-s"}, true},
      {{"brisquell-desktop", "--server"}, true},
      {{"brisquell-desktop", "--headless"}, true},
      {{"brisquell-desktop", "--verbose", "x", "--headless"}, true},
      {{"brisquell-desktop", "-S"}, false},
      {{"brisquell-desktop", "--Headless"}, false},
      {{"brisquell-desktop", "--headless=1"}, false},
      {{"brisquell-desktop", "--headles"}, false},
      {{"brisquell-desktop", "--headlessx"}, false},
      {{"brisquell-desktop", "-server"}, false},
      {{"brisquell-desktop", "--serve"}, false},
      {{"brisquell-desktop", " -s"}, false},
      {{"brisquell-desktop", "-s "}, false},
      {{"-s"}, true},  // the program path counts too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_headless(c.args), c.headless) << ::testing::PrintToString(c.args);
  }
}

TEST(HeadlessPort, DecimalWithOptionalPlusElseDefault) {
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {nullptr, 4177}, {"", 4177},         {"abc", 4177},   {"5000 ", 4177},  {" 5000", 4177},
      {"-1", 4177},    {"65536", 4177},    {"99999999999999999999", 4177},   {"+", 4177},
      {"+5000", 5000}, {"5000", 5000},     {"0", 0},        {"65535", 65535}, {"004177", 4177},
      {"0x10", 4177},  {"1e3", 4177},      {"++5", 4177},   {"5_000", 4177},
  };
  for (const auto& c : cases) EXPECT_EQ(headless_port(c.value), c.port) << (c.value ? c.value : "(unset)");
}

TEST(HeadlessHost, IpLiteralsOnly) {
  EXPECT_EQ(headless_host(nullptr), "0.0.0.0");
  for (const char* ok : {"127.0.0.1", "0.0.0.0", "192.168.1.20", "::1", "::", "fe80::1"})
    EXPECT_EQ(headless_host(ok), ok) << ok;
  for (const char* bad : {"", "localhost", "example.com", "127.0.0.1:80", "[::1]", "1.2.3", "127.0.0.1 ",
                          "fe80::1%eth0", "0.0.0.0\n"}) {
    auto r = headless_host(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("ORBALUNE_HOST"), std::string::npos);
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << "one line";
  }
}

TEST(HeadlessHttpLimits, NamedValuesElseNothingChanges) {
  using ms = std::chrono::milliseconds;
  struct Limits {
    ms head, body_gap, body, write;
    std::size_t requests;
    bool operator==(const Limits&) const = default;
  };
  auto of = [](const server::RunOptions& o) {
    return Limits{o.request_head_timeout, o.request_body_gap_timeout, o.request_body_timeout, o.write_stall_timeout,
                  o.max_requests_per_connection};
  };
  const Limits usual{ms(30000), ms(10000), ms(60000), ms(30000), 100};
  struct Case {
    const char* value;
    Limits read;
  };
  const Case read[] = {
      {nullptr, usual},
      {"head=3000", {ms(3000), ms(10000), ms(60000), ms(30000), 100}},
      {"requests=5,write=1,body=3600000,body-gap=250,head=2", {ms(2), ms(250), ms(3600000), ms(1), 5}},
      {"head=5,head=7,requests=100000", {ms(7), ms(10000), ms(60000), ms(30000), 100000}},
  };
  for (const auto& c : read) {
    server::RunOptions options;
    auto st = headless_http_limits(c.value, options);
    ASSERT_TRUE(st) << (c.value ? c.value : "(unset)") << ": " << st.error();
    EXPECT_TRUE(of(options) == c.read) << (c.value ? c.value : "(unset)");
  }
  for (const char* bad : {"", "head", "head=", "head=0", "head=3600001", "requests=100001", "requests=0", "head=+5",
                          "head=-5", "head= 5", "head=5,", ",head=5", "tail=5", "HEAD=5", "head=5;write=5",
                          "head=5\nwrite=5", "head=5,bogus=1"}) {
    server::RunOptions options;
    auto st = headless_http_limits(bad, options);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(of(options) == usual) << bad << ": nothing changes, not even the items before the wrong one";
    EXPECT_NE(st.error().find("ORBALUNE_HTTP_LIMITS"), std::string::npos);
    EXPECT_EQ(st.error().find('\n'), std::string::npos) << "one line";
  }
}

TEST(Banner, ExactLines) {
  server::PairingSession w{.id = "i",
                           .pin = "123456",
                           .desktop_id = {},
                           .desktop_name = {},
                           .pair_url = {},
                           .expires_at = "2026-12-16T12:05:00.000Z"};
  const std::string rule(55, '=');
  EXPECT_EQ(banner("0.0.0.0", 4177, w),
            rule + "\n"
                   "  Orbalune Companion (Headless Mode)\n" +
                rule +
                "\n"
                "  Listening on http://0.0.0.0:4177\n"
                "  WebSocket:    ws://0.0.0.0:4177/ws\n"
                "  Pairing PIN:  123456\n"
                "  Expires At:   2026-12-16T12:05:00.000Z\n" +
                rule +
                "\n"
                "  Press Ctrl+C to terminate\n");
  EXPECT_NE(banner("::1", 0, w).find("  Listening on http://[::1]:0\n"), std::string::npos);
  EXPECT_EQ(socket_address("127.0.0.1", 5000), "127.0.0.1:5000");
  EXPECT_EQ(socket_address("::", 5000), "[::]:5000");
}

}  // namespace
