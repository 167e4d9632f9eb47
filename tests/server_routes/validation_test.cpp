// The pure parts of the routes: the message check of POST /trackpad/input, the deck icon id
// rule, the asset token reader, the status page's escaping and the ports it shows.
#include <gtest/gtest.h>

#include "fixtures/common.h"
#include "server_routes/server_routes.h"
#include "support/json.h"

using namespace server;

namespace {

struct MessageCase {
  const char* text;
  bool valid;
};

TEST(TrackpadHttpEvent, MessagesByTheTable) {
  const std::vector<MessageCase> cases = {
      // trackpad.mode
      {R"({"type":"trackpad.mode","active":true})", true},
      {R"({"type":"trackpad.mode","active":false,"extra":1})", true},
      {R"({"type":"trackpad.mode","active":"true"})", false},
      {R"({"type":"trackpad.mode"})", false},
      // type
      {R"({"event":"move","dx":1,"dy":1})", false},
      {R"({"type":5,"event":"move","dx":1,"dy":1})", false},
      {R"({"type":"Trackpad.event","event":"move","dx":1,"dy":1})", false},
      {R"({"type":"keyboard.event","event":"move","dx":1,"dy":1})", false},
      {R"([{"type":"trackpad.mode","active":true}])", false},
      {R"("trackpad.mode")", false},
      // move: deltas within 10000 either way, dt in (0, 0.25]
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":-2.5})", true},
      {R"({"type":"trackpad.event","event":"move","dx":10000,"dy":-10000})", true},
      {R"({"type":"trackpad.event","event":"move","dx":10000.5,"dy":0})", false},
      {R"({"type":"trackpad.event","event":"move","dx":0,"dy":-1e5})", false},
      {R"({"type":"trackpad.event","event":"move","dx":"1","dy":0})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":null})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"dt":0.25})", true},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"dt":0.001})", true},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"dt":0})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"dt":-0.1})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"dt":0.3})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"dt":"0.1"})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"natural":"yes"})", true},  // not read on move
      // seq: plain whole number
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"seq":0})", true},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"seq":18446744073709551615})", true},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"seq":-1})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"seq":-0})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"seq":1.5})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"seq":1.0})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"seq":1e2})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"seq":null})", false},
      {R"({"type":"trackpad.event","event":"move","dx":1,"dy":1,"seq":"3"})", false},
      // seq is checked before the event: a bad seq fails even an unknown event
      {R"({"type":"trackpad.event","event":"wiggle","seq":1})", false},
      // scroll
      {R"({"type":"trackpad.event","event":"scroll","dx":0,"dy":3,"natural":true,"dt":0.01,"seq":4})", true},
      {R"({"type":"trackpad.event","event":"scroll","dx":0,"dy":3})", true},
      {R"({"type":"trackpad.event","event":"scroll","dx":0,"dy":3,"natural":1})", false},
      {R"({"type":"trackpad.event","event":"scroll","dx":0,"dy":3,"natural":null})", false},
      // click
      {R"({"type":"trackpad.event","event":"click","button":"left"})", true},
      {R"({"type":"trackpad.event","event":"click","button":"right","seq":9})", true},
      {R"({"type":"trackpad.event","event":"click","button":"middle"})", false},
      {R"({"type":"trackpad.event","event":"click","button":"Left"})", false},
      {R"({"type":"trackpad.event","event":"click"})", false},
      // button
      {R"({"type":"trackpad.event","event":"button","active":true,"button":"left"})", true},
      {R"({"type":"trackpad.event","event":"button","button":"left"})", false},
      {R"({"type":"trackpad.event","event":"button","active":1,"button":"left"})", false},
      // contact
      {R"({"type":"trackpad.event","event":"contact","active":true,"fingers":0,"dx":0,"dy":0})", true},
      {R"({"type":"trackpad.event","event":"contact","active":false,"fingers":5,"dx":1,"dy":1})", true},
      {R"({"type":"trackpad.event","event":"contact","active":true,"fingers":6,"dx":0,"dy":0})", false},
      {R"({"type":"trackpad.event","event":"contact","active":true,"fingers":2.0,"dx":0,"dy":0})", false},
      {R"({"type":"trackpad.event","event":"contact","active":true,"fingers":-1,"dx":0,"dy":0})", false},
      {R"({"type":"trackpad.event","event":"contact","active":true,"fingers":2})", false},
      // system_gesture
      {R"({"type":"trackpad.event","event":"system_gesture","gesture":"space_left"})", true},
      {R"({"type":"trackpad.event","event":"system_gesture","gesture":"space_right"})", true},
      {R"({"type":"trackpad.event","event":"system_gesture","gesture":"mission_control"})", false},
      // event
      {R"({"type":"trackpad.event","event":"Move","dx":1,"dy":1})", false},
      {R"({"type":"trackpad.event","dx":1,"dy":1})", false},
      {R"({"type":"trackpad.event","event":null,"dx":1,"dy":1})", false},
  };
  for (const auto& c : cases) {
    auto parsed = support::json::parse(c.text);
    EXPECT_EQ(valid_trackpad_http_event(parsed), c.valid) << c.text;
  }
}

TEST(AssetRequestToken, HeaderWinsWhenItIsABearerHeader) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> query;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Bearer good", "bad", "good"},
      {"Bearer ", "good", ""},             // the scheme with nothing after it still wins
      {"bearer good", "query", "query"},  // another case of the scheme is no bearer header
      {"Bearer  two", std::nullopt, " two"},
      {"Basic abc", std::nullopt, std::nullopt},
      {"Bearer g\x01od", "query", "query"},  // unreadable header
      {std::nullopt, "query", "query"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    if (c.header) req.headers.add("Authorization", *c.header);
    req.query_token = c.query;
    EXPECT_EQ(asset_request_token(req), c.expected) << c.header.value_or("-");
  }
}

TEST(RevokeSelf, BearerHeaderWithNothingAfterTheSchemeIsAnUnknownToken) {
  fixtures::TempConfigDir dir;
  CompanionState state = make_bare_state(std::string(64, 'd'));
  HttpHeaders bare;
  bare.add("Authorization", "Bearer ");
  EXPECT_EQ(computer_revoke_self(state, bare), 403);
  HttpHeaders none;
  EXPECT_EQ(computer_revoke_self(state, none), 401);
  HttpHeaders empty;
  empty.add("Authorization", "");
  EXPECT_EQ(computer_revoke_self(state, empty), 401);
}

TEST(StatusPage, EscapesTheHostAndShowsThePinOnlyWhenGiven) {
  PairingSession window;
  window.pin = "654321";
  window.expires_at = "2026-12-16T12:05:00.000Z";
  const std::string host = R"(<script>alert("x")</script> & 'Co')";
  const std::string with_pin = status_page_html(host, &window, PortPlan{});
  EXPECT_EQ(with_pin.find("<script>alert"), std::string::npos);
  EXPECT_NE(with_pin.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;Co&#39;"), std::string::npos);
  EXPECT_NE(with_pin.find("<title>Orbalune Companion &mdash; &lt;script&gt;"), std::string::npos);
  EXPECT_NE(with_pin.find(R"(<div class="pin" id="pin">654321</div>)"), std::string::npos);
  EXPECT_NE(with_pin.find(R"(<span id="countdown">calculating...</span>)"), std::string::npos);
  EXPECT_NE(with_pin.find(R"(new Date("2026-12-16T12:05:00.000Z"))"), std::string::npos);
  EXPECT_NE(with_pin.find("Refresh PIN"), std::string::npos);

  const std::string without = status_page_html("Mac", nullptr, PortPlan{});
  EXPECT_EQ(without.find("countdown"), std::string::npos);
  EXPECT_EQ(without.find("<script>"), std::string::npos);
  for (const char* part : {"Device Pairing", "Server Information", "Port 4177", "Port 4178", "macos",
                           "Orbalune Desktop Companion &bull; Headless Linux Edition", " Companion server active"})
    EXPECT_NE(without.find(part), std::string::npos) << part;
}

// Whether a page names one of the default ports 4177..4181 as a port.
bool names_a_default_port(const std::string& page) {
  for (int port = 4177; port <= 4181; ++port) {
    const std::string p = std::to_string(port);
    if (page.find("Port " + p) != std::string::npos || page.find(":" + p) != std::string::npos) return true;
  }
  return false;
}

TEST(StatusPage, PublishedPortsFollowTheListenersPort) {
  fixtures::TempConfigDir dir;
  PairingNetwork network;
  network.lan_ip = [] { return std::string("192.168.1.20"); };
  for (const std::uint16_t p : {5000, 65531}) {
    SCOPED_TRACE(p);
    const auto ports = PortPlan::for_port(p);
    const std::string http = "Port " + std::to_string(p), trackpad = "Port " + std::to_string(p + 1);

    const std::string page = status_page_html("Mac", nullptr, ports);
    EXPECT_NE(page.find(http), std::string::npos);
    EXPECT_NE(page.find(trackpad), std::string::npos);
    EXPECT_FALSE(names_a_default_port(page));

    // GET /web from this machine opens a window whose pairing URL names P.
    CompanionState state = make_bare_state(std::string(64, 'd'));
    auto reply = web_placeholder(state, PeerAddress{"127.0.0.1", 50000}, network, ports);
    ASSERT_EQ(reply.status, 200);
    auto window = state.lock_model()->active_session();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->pair_url, "http://192.168.1.20:" + std::to_string(p) + "/pair");
    EXPECT_NE(reply.body.find(window->pin), std::string::npos);
    EXPECT_NE(reply.body.find(http), std::string::npos);
    EXPECT_NE(reply.body.find(trackpad), std::string::npos);
    EXPECT_FALSE(names_a_default_port(reply.body));
  }
}

}  // namespace
