// What a hostile peer on the network sends, on real sockets through the start-up routine with
// the program's endpoint routes: header values holding control bytes get the answer their
// route gives an unreadable value, heads no HTTP reader can parse get a bare 400, and a second
// Host header is refused before anything reads either.
#include <gtest/gtest.h>

#include "discovery/discovery.h"
#include "server_net/companion_fixture.h"

namespace {

using harness::CompanionServer;

CompanionServer with_endpoint_routes() {
  return CompanionServer([](server::RunOptions&, server::FeatureList& features) {
    features.push_back(server::endpoint_routes_feature());
  });
}

std::string upgrade_headers() {
  return "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
}

TEST(HostilePeer, ControlBytesInHeaderValuesGetTheRoutesAnswer) {
  CompanionServer s = with_endpoint_routes();
  const std::string phone = s.pair_device("Phone", "ios");
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  struct Case {
    const char* why;
    std::string target;
    std::string header;  // one header line without its CR LF; `@` stands for the control byte
    int status;
  };
  const Case cases[] = {
      {"Host: the policy refuses it", "/", "Host: " + host + "@", 403},
      {"Origin: the policy refuses it", "/", "Origin: http://" + host + "@", 403},
      {"Accept: read as given", "/", "Accept: application/json@", 200},
      {"Authorization: read as absent", "/device/status", "Authorization: Bearer " + phone + "@", 401},
      {"Authorization on the upgrade: read as absent", "/ws", "Authorization: Bearer " + phone + "@", 401},
      {"an unrelated header", "/", "X-Note: a@b", 200},
      {"an unrelated header next to a readable token", "/device/status", "X-Note: @\r\nAuthorization: Bearer " + phone,
       200},
  };
  const std::pair<const char*, std::string> bytes[] = {{"0x01", "\x01"},     {"0x00", std::string(1, '\0')},
                                                       {"0x1b", "\x1b"},     {"0x7f", "\x7f"},
                                                       {"a bare CR", "\r"},  {"a bare LF", "\n"}};
  for (const auto& c : cases) {
    for (const auto& [name, byte] : bytes) {
      std::string header = c.header;
      header.replace(header.find('@'), 1, byte);
      std::string head = "GET " + c.target + " HTTP/1.1\r\n";
      if (!c.header.starts_with("Host:")) head += "Host: " + host + "\r\n";
      head += header + "\r\n";
      if (c.target == "/ws") head += upgrade_headers();
      auto reply = harness::send_raw(s.port(), head + "\r\n");
      EXPECT_EQ(reply.status, c.status) << c.why << " with " << name << ": " << reply.error;
    }
  }
  // The same requests without the control byte.
  auto send = [&](const std::string& target, const std::string& header) {
    return harness::send_raw(s.port(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + header + "\r\n" +
                                           (target == "/ws" ? upgrade_headers() : "") + "\r\n");
  };
  EXPECT_EQ(send("/device/status", "Authorization: Bearer " + phone).status, 200);
  EXPECT_EQ(send("/ws", "Authorization: Bearer " + phone).status, 101);
  EXPECT_EQ(send("/", "Origin: http://" + host).status, 200);
  EXPECT_EQ(send("/", "X-Note: a\tb").status, 200) << "a tab is a readable byte";
}

TEST(HostilePeer, HeadsNoReaderCanParseGetABare400AndTheConnectionCloses) {
  CompanionServer s = with_endpoint_routes();
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"a control byte in the target", "GET /\x01 HTTP/1.1\r\n" + host + "\r\n"},
      {"a control byte in a header name", "GET / HTTP/1.1\r\n" + host + "X\x01Y: z\r\n\r\n"},
      {"a blank in a header name", "GET / HTTP/1.1\r\n" + host + "Bad Name: z\r\n\r\n"},
      {"a line without a colon", "GET / HTTP/1.1\r\n" + host + "no colon here\r\n\r\n"},
      {"an unknown protocol version", "GET / HTTP/7.1\r\n" + host + "\r\n"},
      {"no request line at all", "\x01\x02\x03\r\n\r\n"},
      {"an unreadable length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"two Host headers", "GET / HTTP/1.1\r\n" + host + host + "\r\n"},
      {"two Host headers on a route outside the policy", "GET /ws HTTP/1.1\r\n" + host + "host: 10.0.0.1\r\n" +
                                                             upgrade_headers() + "\r\n"},
  };
  for (const auto& [why, bytes] : cases) {
    auto reply = harness::send_raw(s.port(), bytes);
    EXPECT_EQ(reply.status, 400) << why << ": " << reply.error;
    EXPECT_TRUE(reply.body.empty()) << why;
    EXPECT_FALSE(reply.headers.contains("content-type")) << why;
  }
  // The unparseable head ends its connection; a request after it on the same connection is
  // not read.
  auto replies = harness::send_raw(s.port(), "GET / HTTP/1.1\r\nBad Name: z\r\n\r\nGET / HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(replies.status, 400);
  EXPECT_EQ(replies.headers["connection"], "close");
}

}  // namespace
