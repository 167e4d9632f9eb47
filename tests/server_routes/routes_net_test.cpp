// The status page, the asset routes (thumbnails of large pictures with the program's own
// thumbnail maker), POST /trackpad/input and POST /computer/revoke-self
// served by the real HTTP server on 127.0.0.1 (TLS for self-revocation), with the routes this
// module's feature adds to a listener, a temporary configuration directory, the program's game
// controller, trackpad and fast-lane features over recording doubles, and recording features
// for the modules not built here.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "deck/deck.h"
#include "discovery/discovery.h"
#include "fixtures/common.h"
#include "fixtures/discovery_doubles.h"
#include "fixtures/dispatch_doubles.h"
#include "fixtures/input_activity.h"
#include "fixtures/service_doubles.h"
#include "gamepad/gamepad.h"
#include "lanes/lanes.h"
#include "media/blackberry.h"
#include "platform/sim.h"
#include "server/asset_files.h"
#include "server/config.h"
#include "server_net/harness.h"
#include "server_dispatch/input_session.h"
#include "server_net/http_policy.h"
#include "server_net/router.h"
#include "server_routes/server_routes.h"
#include "trackpad/trackpad.h"
#include "transport_security/fast_lane.h"
#include "transport_security/identity.h"
#include "support/picture_gate.h"

using namespace server;
namespace fs = std::filesystem;

namespace {

const std::string kDesktopToken(64, 'd');
const std::string kPhoneToken(64, 'a');
const std::string kComputerToken(64, 'c');
const std::string kUnpairedToken(64, 'e');

const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + "rest";
const std::string kThumbnail = std::string("\x89PNG\r\n\x1a\n", 8) + "thumb";

Device device(std::string id, std::string platform) {
  Device d;
  d.id = std::move(id);
  d.name = "Device " + d.id;
  d.platform = std::move(platform);
  d.paired_at = "2026-01-01T00:00:00.000Z";
  return d;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The routes of this module's feature on one listener, behind the browser-access policy, as
// the runtime builds them (self-revocation, on TLS only, stays outside the policy).
Router companion_router(const CompanionState& state, const CompanionRouteServices& services, bool tls,
                        const PortPlan& ports) {
  Router r;
  companion_pages_feature(services)->add_routes(r, tls ? Listener::tls : Listener::plain,
                                                fixtures::run_context(state, ports));
  r.restrict_browser_access();
  return r;
}

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    auto controller = std::make_shared<fixtures::RecordingGamepad>(log);
    attached = fixtures::attach_features(
        state, {gamepad::feature([controller]() -> support::Result<gamepad::GamepadInputHandle> { return controller; }),
                trackpad::feature([t = trackpad]() -> support::Result<trackpad::TrackpadInputHandle> { return t; }),
                lanes::fast_lane_feature(), std::make_shared<fixtures::RecordingFeature>(log, "computer"),
                std::make_shared<fixtures::RecordingFeature>(log, "screen"),
                // The deck's stored icons, as the asset route finds them in the program.
                fixtures::service_feature<AssetFiles>(deck::icon_files())});
    {
      auto model = state.lock_model();
      model->devices_by_token[kPhoneToken] = device("phone-1", "android");
      model->devices_by_token[kComputerToken] = device("computer-1", "computer");
      model->sync_devices();
      model->save_devices();
    }
    services.blackberry_thumbnail = [this](std::span<const std::uint8_t> image) -> std::optional<std::vector<std::uint8_t>> {
      ++thumbnail_calls;
      const std::string bytes(image.begin(), image.end());
      if (bytes == "throw") throw std::runtime_error("decoder crashed");
      if (!bytes.starts_with("\x89PNG")) return std::nullopt;
      return std::vector<std::uint8_t>(kThumbnail.begin(), kThumbnail.end());
    };
  }

  void serve(bool tls = false) {
    std::shared_ptr<boost::asio::ssl::context> context;
    if (tls) {
      auto identity = transport_security::TransportIdentity::load_or_create(dir.path());
      ASSERT_TRUE(identity) << identity.error();
      state.transport_identity = *identity;
      auto made = identity->tls_context();
      ASSERT_TRUE(made) << made.error();
      context = *made;
    }
    Router router = companion_router(state, services, tls, ports);
    server_ = tls ? std::make_unique<harness::TestServer>(rt, std::move(router), context)
                  : std::make_unique<harness::TestServer>(rt, std::move(router));
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  harness::Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Host", host());
    return harness::send(server_->port(), {.method = "GET", .target = target, .headers = headers});
  }

  harness::Reply post(const std::string& target, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}}) {
    headers.emplace_back("Host", host());
    return harness::send(server_->port(), {.method = "POST", .target = target, .headers = headers, .body = std::move(body)});
  }

  harness::Reply post_tls(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    return harness::send_tls(server_->port(), *state.transport_identity.fingerprint,
                             {.method = "POST", .target = target, .headers = headers});
  }

  // What the doubles were asked, without the game controller's start.
  std::vector<std::string> effects() const {
    auto all = log->entries();
    std::erase(all, "gamepad.start");
    return all;
  }

  void store_asset(const std::string& id, const std::string& bytes, std::string content_type) {
    auto model = state.lock_model();
    model->assets[id] = Asset{std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()),
                              std::move(content_type)};
  }

  fixtures::TempConfigDir dir;
  std::shared_ptr<fixtures::CallLog> log = std::make_shared<fixtures::CallLog>();
  std::shared_ptr<fixtures::MessageTrackpad> trackpad = std::make_shared<fixtures::MessageTrackpad>(log);
  CompanionState state = make_bare_state(kDesktopToken);
  CompanionRouteServices services;
  PortPlan ports;  // of the run the routes belong to
  std::atomic<int> thumbnail_calls{0};
  server::AttachedFeatures attached;
  harness::Runtime rt;
  std::unique_ptr<harness::TestServer> server_;
};

// ---- GET /web ------------------------------------------------------------------------------------

class WebPageTest : public RoutesTest {
 protected:
  fixtures::ScopedManualClock clock;
};

TEST_F(WebPageTest, LoopbackPeerSeesThePinOfTheOneWindowItOpens) {
  platform::sim_set("computerName", R"(Ann's <Mac> & "Co")");
  serve();
  ASSERT_FALSE(state.lock_model()->pairing_session);

  auto first = get("/web");
  ASSERT_EQ(first.status, 200) << first.error;
  EXPECT_EQ(first.headers["content-type"], "text/html; charset=utf-8");
  auto window = state.lock_model()->pairing_session;
  ASSERT_TRUE(window) << "loading the page opens a pairing window";
  EXPECT_NE(first.body.find(R"(id="pin">)" + window->pin + "<"), std::string::npos);
  EXPECT_NE(first.body.find("\"" + window->expires_at + "\""), std::string::npos);
  EXPECT_NE(first.body.find("Ann&#39;s &lt;Mac&gt; &amp; &quot;Co&quot;"), std::string::npos);
  EXPECT_EQ(first.body.find("<Mac>"), std::string::npos);

  // Within the window: the same PIN, and the window is not replaced.
  clock->advance(std::chrono::seconds(299));
  auto second = get("/web");
  EXPECT_EQ(state.lock_model()->pairing_session, window);
  EXPECT_NE(second.body.find(R"(id="pin">)" + window->pin + "<"), std::string::npos);

  // After it expired: a new window with a new expiry.
  clock->advance(std::chrono::seconds(2));
  auto third = get("/web");
  auto renewed = state.lock_model()->pairing_session;
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->id, window->id);
  EXPECT_NE(renewed->expires_at, window->expires_at);
  EXPECT_NE(third.body.find(R"(id="pin">)" + renewed->pin + "<"), std::string::npos);
  platform::sim_set("computerName", nullptr);
}

TEST_F(WebPageTest, PageAndWindowNameTheRunsPorts) {
  ports = PortPlan::for_port(5000, "127.0.0.1");
  serve();
  auto page = get("/web");
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("Port 5000<"), std::string::npos);
  EXPECT_NE(page.body.find("Port 5001<"), std::string::npos);
  EXPECT_EQ(page.body.find("Port 4177"), std::string::npos);
  auto window = state.lock_model()->pairing_session;
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->pair_url.ends_with(":5000/pair")) << window->pair_url;
}

TEST_F(WebPageTest, BrowserPolicyStillApplies) {
  serve();
  auto r = harness::send(server_->port(), {.target = "/web", .headers = {{"Host", "203.0.113.7:4177"}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.body.empty());
  auto origin = get("/web", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(origin.status, 403);
  EXPECT_FALSE(state.lock_model()->pairing_session) << "a refused request opens nothing";
}

// The page for a peer on another address of this machine: a network namespace of the test's
// own with a dummy interface, so the traffic never leaves it.
TEST(WebPageOtherPeer, NoPinAndNothingOpened) {
  if (!harness::have_program("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace: " << std::strerror(errno);
  if (harness::run_command("ip link set lo up 2>&1").status != 0) GTEST_SKIP() << "cannot bring loopback up";
  // A dummy interface when the kernel has them; else the same address on loopback, which the
  // server sees as a peer address outside 127.0.0.0/8 just the same.
  auto setup = harness::run_command(
      "{ ip link add olweb0 type dummy && ip addr add 10.203.0.1/24 dev olweb0 && ip link set olweb0 up; } 2>&1 || "
      "ip addr add 10.203.0.1/32 dev lo 2>&1");
  if (setup.status != 0) GTEST_SKIP() << "cannot add a second address: " << setup.out;

  fixtures::TempConfigDir dir;
  CompanionState state = make_bare_state(kDesktopToken);
  harness::Runtime rt;  // started after the move, so its sockets live in the namespace
  auto listener = rt.run(TcpListener::bind("0.0.0.0:0"));
  ASSERT_TRUE(listener) << listener.error();
  const auto port = listener->local_address()->port;
  auto router = std::make_shared<const Router>(companion_router(state, {}, false, PortPlan::for_port(port)));
  rt.spawn([](TcpListener l, std::shared_ptr<const Router> r) -> boost::asio::awaitable<void> {
    auto serving = serve_http(std::move(l), std::move(r));
    (void)co_await std::move(serving);
  }(*listener, router));

  const std::string remote_url = "http://10.203.0.1:" + std::to_string(port) + "/web";
  auto fetch = [](const std::string& url) {
    return harness::run_command("curl -s -S --max-time 20 -w '\\n%{http_code} %{remote_ip}' " + url);
  };

  // From 10.203.0.1 (not loopback): the page without a PIN, and no window opened.
  auto remote = fetch(remote_url);
  ASSERT_EQ(remote.status, 0) << remote.out;
  EXPECT_TRUE(remote.out.ends_with("\n200 10.203.0.1")) << remote.out;
  EXPECT_NE(remote.out.find("Device Pairing"), std::string::npos);
  EXPECT_EQ(remote.out.find("countdown"), std::string::npos);
  EXPECT_FALSE(state.lock_model()->pairing_session);

  // An open window's PIN is not shown to it either.
  auto window = start_pairing(state, PairingNetwork{});
  auto again = fetch(remote_url);
  EXPECT_EQ(again.out.find(window.pin), std::string::npos) << again.out;
  EXPECT_EQ(state.lock_model()->pairing_session, window);

  // From 127.0.0.1 the same server shows it.
  auto local = fetch("http://127.0.0.1:" + std::to_string(port) + "/web");
  EXPECT_TRUE(local.out.ends_with("\n200 127.0.0.1")) << local.out;
  EXPECT_NE(local.out.find(R"(id="pin">)" + window.pin + "<"), std::string::npos);
  listener->close();
}

// ---- GET /assets/{asset_id} ----------------------------------------------------------------------

TEST_F(RoutesTest, AssetTokenRules) {
  store_asset("art-1", kPngBytes, "image/png");
  serve();
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string bearer_phone = "Bearer " + kPhoneToken;
  const std::vector<Case> cases = {
      {"query token", "/assets/art-1?token=" + kPhoneToken, {}, 200},
      {"header token", "/assets/art-1", {{"Authorization", bearer_phone}}, 200},
      {"desktop token", "/assets/art-1?token=" + kDesktopToken, {}, 200},
      {"header wins over a good query", "/assets/art-1?token=" + kPhoneToken, {{"Authorization", "Bearer " + kUnpairedToken}}, 401},
      {"good header beats a bad query", "/assets/art-1?token=" + kUnpairedToken, {{"Authorization", bearer_phone}}, 200},
      // On the wire "Bearer " arrives as "Bearer" (trailing white space is no part of a field
      // value), which is no bearer header: the query is used.
      {"bare scheme", "/assets/art-1?token=" + kPhoneToken, {{"Authorization", "Bearer "}}, 200},
      {"lower-case scheme: query used", "/assets/art-1?token=" + kPhoneToken, {{"Authorization", "bearer " + kUnpairedToken}}, 200},
      {"no token", "/assets/art-1", {}, 401},
      {"unpaired", "/assets/art-1?token=" + kUnpairedToken, {}, 401},
      {"token twice in the query", "/assets/art-1?token=" + kPhoneToken + "&token=" + kPhoneToken, {}, 400},
      {"segment that is not UTF-8", "/assets/art%FF?token=" + kPhoneToken, {}, 400},
  };
  for (const auto& c : cases) {
    fixtures::LogCapture logs;
    auto r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_TRUE(r.body.empty()) << c.what;
      EXPECT_EQ(logs.lines(), std::vector<std::string>{"[asset] unauthorized request for art-1"}) << c.what;
    }
  }
}

TEST_F(RoutesTest, AssetIsServedWithItsTypeAndBytes) {
  const std::string bytes = std::string("GIF89a\0\x01\xff", 9);
  store_asset("art-2", bytes, "image/gif");
  store_asset("bad type", "x", "image/png\x01");
  serve();
  auto r = get("/assets/art-2?token=" + kPhoneToken);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/gif");
  EXPECT_EQ(r.headers["cache-control"], "private, max-age=86400");
  EXPECT_EQ(r.body, bytes);

  auto bad = get("/assets/bad%20type?token=" + kPhoneToken);
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.empty());

  fixtures::LogCapture logs;
  auto missing = get("/assets/nothing-here?token=" + kPhoneToken);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["content-type"], "application/json");
  EXPECT_EQ(missing.body, R"({"error":"asset_not_found"})");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[asset] asset not found for nothing-here"});
}

TEST_F(RoutesTest, DeckIconFilesAreReadOnceAndKept) {
  const fs::path icons = dir.path() / "deck-icons";
  write_file(icons / "app-icon-safari.png", kPngBytes);
  serve();
  auto r = get("/assets/app-icon-safari.png", {{"Authorization", "Bearer " + kPhoneToken}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/png");
  EXPECT_EQ(r.headers["cache-control"], "private, max-age=86400");
  EXPECT_EQ(r.body, kPngBytes);
  EXPECT_TRUE(state.lock_model()->assets.contains("app-icon-safari.png"));

  // Served from the model from now on.
  fs::remove(icons / "app-icon-safari.png");
  EXPECT_EQ(get("/assets/app-icon-safari.png?token=" + kPhoneToken).body, kPngBytes);
  // Without a paired token nothing is read.
  write_file(icons / "app-icon-mail.png", kPngBytes);
  fixtures::LogCapture logs;
  EXPECT_EQ(get("/assets/app-icon-mail.png").status, 401);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[asset] unauthorized request for app-icon-mail.png"});
  EXPECT_FALSE(state.lock_model()->assets.contains("app-icon-mail.png"));
}

TEST_F(RoutesTest, IconIdsThatCouldEscapeOrMisleadAreNotRead) {
  const fs::path icons = dir.path() / "deck-icons";
  // Files that a careless join would reach.
  write_file(dir.path() / "app-icon-secret.png", "secret");
  fs::create_directories(icons / "app-icon-x");
  write_file(icons / std::string("app-icon-a\nb.png"), kPngBytes);
  write_file(icons / "app-icon-big.png", "");
  fs::resize_file(icons / "app-icon-big.png", deck::kMaxIconInputBytes + 1);
  write_file(icons / "app-icon-max.png", "");
  fs::resize_file(icons / "app-icon-max.png", deck::kMaxIconInputBytes);
  ASSERT_EQ(::mkfifo((icons / "app-icon-fifo.png").c_str(), 0600), 0);
  serve();

  struct Case {
    std::string encoded;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"app-icon-x%2F..%2F..%2Fapp-icon-secret.png", "app-icon-x/../../app-icon-secret.png"},
      {"app-icon-..%5C..%5Capp-icon-secret.png", "app-icon-..\\\\..\\\\app-icon-secret.png"},
      {"app-icon-a%0Ab.png", "app-icon-a\\nb.png"},
      {"app-icon-big.png", "app-icon-big.png"},
      {"app-icon-fifo.png", "app-icon-fifo.png"},
      {"app-icon-x", "app-icon-x"},
      {"app-icon-x.png", "app-icon-x.png"},  // a directory
  };
  for (const auto& c : cases) {
    fixtures::LogCapture logs;
    auto r = get("/assets/" + c.encoded + "?token=" + kPhoneToken);
    EXPECT_EQ(r.status, 404) << c.encoded;
    EXPECT_EQ(r.body, R"({"error":"asset_not_found"})") << c.encoded;
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[asset] asset not found for " + c.logged + ""});
  }
  // A file of exactly the limit is still served.
  EXPECT_EQ(get("/assets/app-icon-max.png?token=" + kPhoneToken).body.size(), deck::kMaxIconInputBytes);
  EXPECT_EQ(state.lock_model()->assets.size(), 1u);
}

TEST_F(RoutesTest, WithoutAssetFilesOnlyTheMapIsServed) {
  write_file(dir.path() / "deck-icons" / "app-icon-safari.png", kPngBytes);
  CompanionState bare = make_bare_state(kDesktopToken);  // no features: no AssetFiles
  {
    auto model = bare.lock_model();
    model->devices_by_token[kPhoneToken] = device("phone-1", "android");
  }
  harness::TestServer other(rt, companion_router(bare, services, false, ports));
  auto r = harness::send(other.port(), {.method = "GET",
                                        .target = "/assets/app-icon-safari.png?token=" + kPhoneToken,
                                        .headers = {{"Host", "127.0.0.1:" + std::to_string(other.port())}}});
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(bare.lock_model()->assets.contains("app-icon-safari.png"));
}

// ---- GET /assets/{asset_id}/blackberry -----------------------------------------------------------

TEST_F(RoutesTest, BlackberryThumbnails) {
  store_asset("art-png", kPngBytes, "image/png");
  store_asset("art-text", "not an image", "image/png");
  store_asset("art-throws", "throw", "image/png");
  write_file(dir.path() / "deck-icons" / "app-icon-cold.png", kPngBytes);
  serve();

  auto r = get("/assets/art-png/blackberry", {{"Authorization", "Bearer " + kPhoneToken}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/png");
  EXPECT_EQ(r.headers["cache-control"], "private, max-age=86400");
  EXPECT_EQ(r.body, kThumbnail);

  fixtures::LogCapture logs;
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/assets/art-text/blackberry?token=" + kPhoneToken, 415},
      {"/assets/art-throws/blackberry?token=" + kPhoneToken, 415},
      {"/assets/app-icon-cold.png/blackberry?token=" + kPhoneToken, 404},  // never loaded: no file is read here
      {"/assets/unknown/blackberry?token=" + kPhoneToken, 404},
      {"/assets/art-png/blackberry?token=" + kUnpairedToken, 401},
      {"/assets/art-png/blackberry", 401},
  };
  const int calls_before = thumbnail_calls;
  for (const auto& c : cases) {
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_TRUE(reply.body.empty()) << c.target;
  }
  EXPECT_EQ(thumbnail_calls - calls_before, 2) << "only stored assets of a paired token are converted";
  EXPECT_TRUE(logs.lines().empty()) << "this route logs nothing";
  EXPECT_FALSE(state.lock_model()->assets.contains("app-icon-cold.png"));

  // Without a thumbnail service nothing can be converted.
  services.blackberry_thumbnail = nullptr;
  serve();
  EXPECT_EQ(get("/assets/art-png/blackberry?token=" + kPhoneToken).status, 415);
}

// ---- Thumbnails of large pictures ---------------------------------------------------------------

// A black RGB PNG of width x height written by tests/fixtures/flat_png.py (a 6300 x 6300 one is
// about 116 KB and decodes to about 119 MB); none without python3.
std::optional<std::string> flat_png(const fs::path& dir, int width, int height) {
  if (!fs::exists("/usr/bin/python3")) return std::nullopt;
  const fs::path out = dir / ("flat-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
  auto made = fixtures::run_command("/usr/bin/python3 '" + std::string(ORBALUNE_TEST_SOURCE_DIR) +
                                    "/fixtures/flat_png.py' " + std::to_string(width) + " " + std::to_string(height) +
                                    " '" + out.string() + "' 2>&1");
  if (made.status != 0) return std::nullopt;
  return read_file(out);
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Starts a new peak of the resident size (Linux: "5" to clear_refs); false where it cannot.
bool restart_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  if (png.size() < 24) return {0, 0};
  return {be32(16), be32(20)};
}

class LargeThumbnails : public RoutesTest {
 protected:
  // The program's thumbnail maker, decoding through a picture gate as the composition root
  // binds it.
  LargeThumbnails() {
    services.blackberry_thumbnail = [gate = gate](std::span<const std::uint8_t> image) {
      return media::blackberry_artwork_thumbnail(image, gate.get());
    };
  }

  std::shared_ptr<support::PictureGate> gate = std::make_shared<support::PictureGate>();

  // `count` GETs at once, each on its own connection, for the targets `target` names.
  std::vector<harness::Reply> gets_at_once(int count, const std::function<std::string(int)>& target) {
    std::vector<harness::Reply> replies(count);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) clients.emplace_back([&, i] { replies[i] = get(target(i)); });
    for (auto& c : clients) c.join();
    return replies;
  }
};

TEST_F(LargeThumbnails, SixteenRequestsForOneLargeCoverDecodeItOnceInBoundedMemory) {
  auto cover = flat_png(dir.path(), 6300, 6300);
  auto small = flat_png(dir.path(), 64, 64);
  if (!cover || !small) GTEST_SKIP() << "the covers are made by python3";
  store_asset("artwork-large", *cover, "image/png");
  store_asset("artwork-small", *small, "image/png");
  serve();
  // The same sixteen requests for a small cover first: the client threads, the connections, the
  // pool's worker and the code of the whole path take their memory once (under the address
  // sanitizer a new thread alone costs megabytes), so what the measurement below sees is what
  // the large picture costs. Under the sanitizers that is about 266 MB (the decoded 119 MB and
  // the decoder's raw copy of as much, with their shadow); without the warm-up about 275 MB.
  for (const auto& r : gets_at_once(16, [](int) { return "/assets/artwork-small/blackberry?token=" + kPhoneToken; }))
    ASSERT_EQ(r.status, 200) << r.error;
  const std::uint64_t decodes_before = gate->decodes();
  if (!restart_peak_rss()) GTEST_SKIP() << "this kernel cannot restart the peak resident size";
  const long before = status_kib("VmRSS");

  auto replies = gets_at_once(16, [](int) { return "/assets/artwork-large/blackberry?token=" + kPhoneToken; });
  const long peak = status_kib("VmHWM");
  RecordProperty("resident_growth_kib", std::to_string(peak - before));

  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, replies[0].body);
  }
  EXPECT_EQ(png_size(replies[0].body), (std::pair<std::uint32_t, std::uint32_t>{96, 96}));
  EXPECT_EQ(gate->decodes() - decodes_before, 1u) << "one decode serves every request";
  // One decode of the 119 MB picture (with the decoder's own copy); sixteen would take gigabytes.
  EXPECT_LT(peak - before, 300L * 1024) << "resident size rose from " << before << " KiB to " << peak << " KiB";

  // Later requests are answered with the thumbnail kept with the cover.
  EXPECT_EQ(get("/assets/artwork-large/blackberry?token=" + kPhoneToken).body, replies[0].body);
  EXPECT_EQ(gate->decodes() - decodes_before, 1u);
  // New bytes under the id are a new cover, with a thumbnail of its own.
  store_asset("artwork-large", kPngBytes, "image/png");
  EXPECT_EQ(get("/assets/artwork-large/blackberry?token=" + kPhoneToken).status, 415);
}

TEST_F(LargeThumbnails, AtMostTwoLargePicturesAreDecodedAtOnce) {
  // Four different large covers (9 million pixels each) asked for at once.
  std::vector<std::string> covers;
  for (int i = 0; i < 4; ++i) {
    auto cover = flat_png(dir.path(), 3000 + i, 3000);
    if (!cover) GTEST_SKIP() << "the large covers are made by python3";
    store_asset("artwork-" + std::to_string(i), *cover, "image/png");
  }
  serve();
  auto replies = gets_at_once(4, [](int i) { return "/assets/artwork-" + std::to_string(i) + "/blackberry?token=" + kPhoneToken; });
  for (const auto& r : replies) EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(gate->decodes(), 4u);
  EXPECT_LE(gate->most_large_out(), support::PictureGate::kLargeAtOnce);
  EXPECT_EQ(gate->large_out(), 0u) << "every pass is given back";
}

// ---- POST /trackpad/input -------------------------------------------------------------------------

std::string move_event(int i) {
  return R"({"type":"trackpad.event","event":"move","dx":)" + std::to_string(i) + R"(,"dy":-1,"seq":)" +
         std::to_string(i) + "}";
}

std::string batch(const std::vector<std::string>& events) {
  std::string out = R"({"events":[)";
  for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
  return out + "]}";
}

TEST_F(RoutesTest, TrackpadBatchReachesTheTrackpadInOrder) {
  serve();
  std::vector<std::string> events;
  for (int i = 0; i < 16; ++i) events.push_back(move_event(i));
  auto r = post("/trackpad/input?token=" + kPhoneToken, batch(events));
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  auto got = trackpad->events();
  ASSERT_EQ(got.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(got[i].token, kPhoneToken);
    EXPECT_EQ(got[i].message, support::json::parse(move_event(i)));
  }
  EXPECT_TRUE(is_trackpad_input_hot(state));
}

TEST_F(RoutesTest, TrackpadBatchSizeAndValidity) {
  serve();
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(move_event(i));
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"empty list", batch({}), 400},
      {"17 messages", batch(seventeen), 400},
      {"invalid last", batch({move_event(1), R"({"type":"trackpad.event","event":"move","dx":10000.5,"dy":0})"}), 400},
      {"unknown type", batch({R"({"type":"keyboard.event","key":"a"})"}), 400},
      {"not an object", batch({"5"}), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/trackpad/input?token=" + kPhoneToken, c.body).status, c.status) << c.what;
  EXPECT_TRUE(trackpad->events().empty()) << "nothing of a refused batch is applied";
  EXPECT_FALSE(fixtures::in_trackpad_mode(state, kPhoneToken));
}

TEST_F(RoutesTest, TrackpadRefusalOrder) {
  serve();
  const std::string valid = batch({move_event(1)});
  std::string padded = valid;
  padded.insert(padded.size() - 1, kTrackpadInputBodyLimit - valid.size(), ' ');
  ASSERT_EQ(padded.size(), kTrackpadInputBodyLimit);
  std::string over = padded;
  over.insert(over.size() - 1, " ");

  struct Case {
    const char* what;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::pair<std::string, std::string> json_type{"Content-Type", "application/json"};
  const std::string paired = "/trackpad/input?token=" + kPhoneToken;
  const std::string unpaired = "/trackpad/input?token=" + kUnpairedToken;
  const std::vector<Case> cases = {
      {"16,384 bytes", paired, padded, {json_type}, 204},
      {"16,385 bytes", paired, over, {json_type}, 413},
      {"16,385 bytes, unpaired", unpaired, over, {json_type}, 413},
      {"no JSON content type", unpaired, valid, {{"Content-Type", "text/plain"}}, 415},
      {"malformed JSON, unpaired", unpaired, R"({"events":[)", {json_type}, 400},
      {"not a batch, unpaired", unpaired, R"({"event":[]})", {json_type}, 422},
      {"events not a list", paired, R"({"events":{}})", {json_type}, 422},
      {"a list", paired, "[]", {json_type}, 422},
      {"events twice", paired, R"({"events":[],"events":[]})", {json_type}, 422},
      {"unreadable query", "/trackpad/input?token=a&token=b", valid, {json_type}, 400},
      {"unpaired, empty batch", unpaired, batch({}), {json_type}, 401},
      {"unpaired, invalid batch", unpaired, batch({"1"}), {json_type}, 401},
      {"no token", "/trackpad/input", valid, {json_type}, 401},
      {"empty query token", "/trackpad/input?token=", valid, {json_type}, 401},
      {"query wins over header", paired, valid, {json_type, {"Authorization", "Bearer " + kUnpairedToken}}, 204},
      {"query wins, even unpaired", unpaired, valid, {json_type, {"Authorization", "Bearer " + kPhoneToken}}, 401},
      {"header token", "/trackpad/input", valid, {json_type, {"Authorization", "Bearer " + kPhoneToken}}, 204},
      {"lower-case scheme", "/trackpad/input", valid, {json_type, {"Authorization", "bearer " + kPhoneToken}}, 401},
      {"other keys ignored", paired, R"({"events":[)" + move_event(2) + R"(],"extra":{"a":1}})", {json_type}, 204},
      {"foreign origin", paired, valid, {json_type, {"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 204 || c.status == 401) {
      EXPECT_TRUE(r.body.empty()) << c.what;
    }
  }
  EXPECT_EQ(trackpad->events().size(), 4u);
}

TEST_F(RoutesTest, TrackpadRequestRefreshesLastSeenEvenWhenRefused) {
  fixtures::ScopedManualClock clock;
  serve();
  EXPECT_FALSE(state.lock_model()->devices_by_token.at(kPhoneToken).last_seen_at);
  EXPECT_EQ(post("/trackpad/input?token=" + kPhoneToken, batch({})).status, 400);
  const auto seen = state.lock_model()->devices_by_token.at(kPhoneToken).last_seen_at;
  EXPECT_EQ(seen, iso_from_now(0));
  // In memory only: the registry file does not carry it, and nothing was pushed.
  EXPECT_EQ(read_file(dir.path() / "paired-devices.json").find("lastSeenAt"), std::string::npos);
}

TEST_F(RoutesTest, TrackpadModeStaysWhenALaterEventIsRefused) {
  serve();
  fixtures::PushCollector pushes(state);
  trackpad->fail_with("invalid trackpad event: bad");
  const std::string body = batch({R"({"type":"trackpad.mode","active":true})", move_event(1), move_event(2)});
  EXPECT_EQ(post("/trackpad/input?token=" + kPhoneToken, body).status, 400);
  EXPECT_TRUE(fixtures::in_trackpad_mode(state, kPhoneToken));
  EXPECT_EQ(trackpad->events().size(), 1u) << "the event after the refused one is dropped";

  trackpad->fail_with(std::nullopt);
  EXPECT_EQ(post("/trackpad/input?token=" + kPhoneToken, batch({R"({"type":"trackpad.mode","active":false})"})).status, 204);
  EXPECT_FALSE(fixtures::in_trackpad_mode(state, kPhoneToken));
  EXPECT_EQ(trackpad->released(), std::vector<std::string>{kPhoneToken});
}

TEST_F(RoutesTest, TrackpadWithoutAWorkerIsRefused) {
  attached.stop();
  state.features.reset();
  attached = fixtures::attach_features(
      state, {trackpad::feature([]() -> support::Result<trackpad::TrackpadInputHandle> { return nullptr; })});
  serve();
  EXPECT_EQ(post("/trackpad/input?token=" + kPhoneToken, batch({move_event(1)})).status, 400);
  EXPECT_EQ(post("/trackpad/input?token=" + kPhoneToken, batch({R"({"type":"trackpad.mode","active":true})"})).status, 204);
  EXPECT_TRUE(fixtures::in_trackpad_mode(state, kPhoneToken)) << "trackpad mode needs no worker";
}

// ---- POST /computer/revoke-self --------------------------------------------------------------------

TEST_F(RoutesTest, RevokeSelfRefusals) {
  serve(true);
  {
    auto model = state.lock_model();
    model->connection_counts[kComputerToken].network = 1;
  }
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::pair<std::string, std::string> host_header{"Host", "127.0.0.1:4180"};
  const std::vector<Case> cases = {
      {"no header", "/computer/revoke-self", {host_header}, 401},
      {"token in the query only", "/computer/revoke-self?token=" + kComputerToken, {host_header}, 401},
      {"lower-case scheme", "/computer/revoke-self", {host_header, {"Authorization", "bearer " + kComputerToken}}, 401},
      {"empty header", "/computer/revoke-self", {host_header, {"Authorization", ""}}, 401},
      {"bare scheme (arrives as \"Bearer\")", "/computer/revoke-self", {host_header, {"Authorization", "Bearer "}}, 401},
      {"a phone's token", "/computer/revoke-self", {host_header, {"Authorization", "Bearer " + kPhoneToken}}, 403},
      {"the desktop's token", "/computer/revoke-self", {host_header, {"Authorization", "Bearer " + kDesktopToken}}, 403},
      {"unpaired", "/computer/revoke-self", {host_header, {"Authorization", "Bearer " + kUnpairedToken}}, 403},
  };
  fixtures::PushCollector pushes(state);
  for (const auto& c : cases) {
    auto r = post_tls(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.error;
    EXPECT_TRUE(r.body.empty()) << c.what;
  }
  auto model = state.lock_model();
  EXPECT_EQ(model->devices_by_token.size(), 3u);
  EXPECT_TRUE(model->connection_counts.contains(kComputerToken));
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_TRUE(effects().empty());
}

TEST_F(RoutesTest, ComputerRevokesItself) {
  serve(true);
  {
    auto model = state.lock_model();
    model->connection_counts[kComputerToken].network = 1;
    model->completed_pairings["request-of-the-computer-1"] =
        CompletedPairing{"s", kComputerToken, device("computer-1", "computer"), {}, "10.0.0.2"};
    model->completed_pairings["request-of-the-phone-0001"] =
        CompletedPairing{"s", kPhoneToken, device("phone-1", "android"), {}, "10.0.0.3"};
  }
  fixtures::trackpad_service(state)->set_mode(state, kComputerToken, true);
  state.fast_lanes->issue(kComputerToken, "connection-1");
  state.fast_lanes->issue(kPhoneToken, "connection-2");
  auto revoked = state.revoked_tokens.subscribe();
  fixtures::PushCollector pushes(state);
  ASSERT_NE(read_file(dir.path() / "paired-devices.json").find("computer-1"), std::string::npos);

  // A public Host does not matter here: the route is outside the browser-access policy.
  auto r = post_tls("/computer/revoke-self", {{"Host", "203.0.113.7:4180"}, {"Authorization", "Bearer " + kComputerToken}});
  ASSERT_EQ(r.status, 204) << r.error;
  EXPECT_TRUE(r.body.empty());

  {
    auto model = state.lock_model();
    EXPECT_FALSE(model->devices_by_token.contains(kComputerToken));
    EXPECT_TRUE(model->devices_by_token.contains(kPhoneToken));
    EXPECT_FALSE(model->connection_counts.contains(kComputerToken));
    EXPECT_EQ(model->completed_pairings.size(), 1u);
    EXPECT_TRUE(model->completed_pairings.contains("request-of-the-phone-0001"));
    for (const auto& d : model->app_state.devices) EXPECT_NE(d.id, "computer-1");
  }
  const std::string stored = read_file(dir.path() / "paired-devices.json");
  EXPECT_EQ(stored.find("computer-1"), std::string::npos);
  EXPECT_NE(stored.find("phone-1"), std::string::npos);

  // After the lock, every feature once, in list order: controller, trackpad mode, fast lane
  // (no line), and the modules not built here.
  const std::vector<std::string> released = {
      "gamepad.deactivate " + kComputerToken, "trackpad.release " + kComputerToken,
      "computer.release " + kComputerToken + " revoked", "screen.release " + kComputerToken + " revoked"};
  EXPECT_EQ(effects(), released);
  EXPECT_FALSE(fixtures::in_trackpad_mode(state, kComputerToken));
  EXPECT_EQ(state.fast_lanes->session_count(), 1u) << "only the computer's fast-lane sessions go";
  auto sent = revoked.try_recv();
  ASSERT_EQ(sent.status, TextChannel::Status::Value);
  EXPECT_EQ(*sent.item, kComputerToken);

  auto all = pushes.take();
  ASSERT_FALSE(all.empty());
  const auto& patch = all.back();
  EXPECT_EQ(patch["type"], "state.patch");
  ASSERT_TRUE(patch["state"].contains("devices"));
  std::vector<std::string> ids;
  for (const auto& d : patch["state"]["devices"]) ids.push_back(d["id"]);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "computer-1"), 0);

  // Gone for good: a second call is refused and releases nothing more.
  EXPECT_EQ(post_tls("/computer/revoke-self", {{"Authorization", "Bearer " + kComputerToken}}).status, 403);
  EXPECT_EQ(effects(), released);
}

TEST_F(RoutesTest, RevokeSelfIsNotOnThePlainListener) {
  serve(false);
  auto r = post("/computer/revoke-self", "", {{"Authorization", "Bearer " + kComputerToken}});
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(state.lock_model()->devices_by_token.contains(kComputerToken));
}

}  // namespace
