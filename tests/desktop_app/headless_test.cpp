// The headless server end to end: the real brisquell-desktop run as a child process on
// 127.0.0.1, spoken to over HTTP and WebSocket, ended by Ctrl+C.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "fixtures/common.h"
#include "fixtures/usbmux_fake.h"
#include "support/json.h"
#include "support/private_file.h"
#include "support/random.h"

namespace fs = std::filesystem;
using testing_child::ChildProcess;
using testing_child::http_request;
using testing_child::minimal_env;

namespace {

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";
const std::string kRule(55, '=');

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

bool banner_done(const std::string& out) { return out.find("  Press Ctrl+C to terminate\n") != std::string::npos; }

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return support::to_hex(std::span<const std::uint8_t>(digest, len));
}

class HeadlessServer : public ::testing::Test {
 protected:
  fixtures::TempDir home;
  fs::path config = home.path() / "config";
  std::uint16_t port = testing_child::free_port_block();

  // GET /pair once the plain listener takes connections: it opens just after the banner, so a
  // refused connection is tried again (for up to 10 s).
  testing_child::HttpResult first_pair_request() {
    testing_child::HttpResult described;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      described = http_request("127.0.0.1", port, "GET", "/pair", host_header());
      if (described.status != 0) break;
    }
    return described;
  }

  // The program's environment: a private home and configuration folder on loopback, with
  // `extra` set on top and the variables named in `unset` left out.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {},
                                         std::vector<std::string> unset = {}) {
    std::map<std::string, std::string> e = {
        {"HOME", home.path().string()},
        {"ORBALUNE_CONFIG_DIR", config.string()},
        {"ORBALUNE_HOST", "127.0.0.1"},
        {"ORBALUNE_PORT", std::to_string(port)},
        {"ORBALUNE_PLATFORM_JOURNAL", (home.path() / "journal.jsonl").string()},
        // Never the machine's own multiplexing service.
        {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (home.path() / "no-usbmuxd").string()},
    };
    for (auto& [k, v] : extra) e[k] = v;
    for (const auto& k : unset) e.erase(k);
    return minimal_env(e);
  }
  std::vector<std::pair<std::string, std::string>> host_header() const {
    return {{"Host", "127.0.0.1:" + std::to_string(port)}};
  }
  testing_child::HttpResult confirm(const std::string& source, const std::string& body) {
    auto h = host_header();
    h.emplace_back("Content-Type", "application/json");
    return http_request(source, port, "POST", "/pair/confirm", h, body);
  }
  // Stops the server with Ctrl+C and checks the end: the shutdown line and status 0.
  void interrupt_and_expect_clean_exit(ChildProcess& child) {
    child.signal(SIGINT);
    auto status = child.wait();
    ASSERT_TRUE(status) << "did not end after Ctrl+C";
    EXPECT_EQ(*status, 0) << child.err();
    EXPECT_TRUE(child.out().ends_with("\nShutting down Orbalune companion.\n")) << child.out();
    EXPECT_EQ(child.err().find("Sanitizer"), std::string::npos) << child.err();
  }
};

TEST_F(HeadlessServer, PairsADeviceThatThenTalksOverWebSocket) {
  ChildProcess child({kBinary, "--headless"}, env());
  ASSERT_TRUE(child.wait_for_stdout(banner_done)) << "out: " << child.out() << "\nerr: " << child.err();

  // The banner, line by line.
  const std::string p = std::to_string(port);
  std::vector<std::string> lines;
  for (size_t pos = 0, eol; (eol = child.out().find('\n', pos)) != std::string::npos; pos = eol + 1)
    lines.push_back(child.out().substr(pos, eol - pos));
  ASSERT_EQ(lines.size(), 9u) << child.out();
  EXPECT_EQ(lines[0], kRule);
  EXPECT_EQ(lines[1], "  Orbalune Companion (Headless Mode)");
  EXPECT_EQ(lines[2], kRule);
  EXPECT_EQ(lines[3], "  Listening on http://127.0.0.1:" + p);
  EXPECT_EQ(lines[4], "  WebSocket:    ws://127.0.0.1:" + p + "/ws");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[5], m, std::regex("  Pairing PIN:  ([1-9][0-9]{5})"))) << lines[5];
  const std::string pin = m[1];
  ASSERT_TRUE(std::regex_match(lines[6], m, std::regex("  Expires At:   ([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z)")))
      << lines[6];
  const std::string expires = m[1];
  EXPECT_EQ(lines[7], kRule);
  EXPECT_EQ(lines[8], "  Press Ctrl+C to terminate");
  EXPECT_TRUE(child.out().ends_with("terminate\n"));
  const std::string wrong = pin == "123456" ? "654321" : "123456";

  // GET /pair describes the window without its PIN.
  auto described = first_pair_request();
  ASSERT_EQ(described.status, 200) << described.error << described.body;
  EXPECT_EQ(described.body.find(pin), std::string::npos);
  auto window = support::json::parse(described.body);
  EXPECT_EQ(window.at("pairUrl"), "http://127.0.0.1:" + p + "/pair");
  EXPECT_EQ(window.at("secureUrl"), "https://127.0.0.1:" + std::to_string(port + 3));
  EXPECT_EQ(window.at("expiresAt"), expires);
  auto der = support::read_file(config / "transport-identity.der");
  ASSERT_TRUE(der);
  const std::string fingerprint = sha256_hex(*der);
  EXPECT_EQ(window.at("certificateSha256"), fingerprint);

  // Five wrong PINs, then the address is locked out even with the right one.
  for (int i = 0; i < 5; ++i) {
    auto r = confirm("127.0.0.1", R"({"pin":")" + wrong + R"("})");
    ASSERT_EQ(r.status, 401) << i << r.error;
    EXPECT_EQ(r.body, R"({"error":"invalid_or_expired_pin"})");
  }
  auto locked = confirm("127.0.0.1", R"({"pin":")" + pin + R"("})");
  ASSERT_EQ(locked.status, 429);
  auto lock = support::json::parse(locked.body);
  EXPECT_EQ(lock.at("error"), "too_many_attempts");
  EXPECT_GE(lock.at("retryAfterSeconds").get<int>(), 1);
  EXPECT_LE(lock.at("retryAfterSeconds").get<int>(), 300);

  // Another address pairs with the right PIN: a token, and the fingerprint to pin.
  auto paired = confirm("127.0.0.2", R"({"pin":")" + pin + R"(","sessionId":")" + window.at("id").get<std::string>() +
                                         R"(","name":"Test Phone","platform":"android"})");
  ASSERT_EQ(paired.status, 200) << paired.body;
  auto reply = support::json::parse(paired.body);
  const std::string token = reply.at("token");
  EXPECT_TRUE(support::is_token_shaped(token));
  EXPECT_EQ(reply.at("device").at("name"), "Test Phone");
  auto registry = support::read_file(config / "paired-devices.json");
  ASSERT_TRUE(registry);
  EXPECT_NE(registry->find(token), std::string::npos);
  EXPECT_EQ(fixtures::file_mode(config / "paired-devices.json"), 0600u);

  // The paired phone opens a WebSocket with its token: the snapshot comes first, a text that
  // is not JSON and a message of an unknown type are answered with errors.
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "the WebSocket client needs Debian's python3-websockets";
  ChildProcess phone({"/usr/bin/python3", std::string(ORBALUNE_TEST_SOURCE_DIR) + "/desktop_app/ws_client.py", p, token},
                     minimal_env({}));
  auto phone_status = phone.wait(std::chrono::seconds(30));
  ASSERT_EQ(phone_status, 0) << phone.out() << phone.err();
  auto seen = support::json::parse(phone.out());
  const auto& snapshot = seen.at("snapshot");
  EXPECT_EQ(snapshot.at("state").at("desktopPlatform"), "macos");
  bool listed = false;
  for (const auto& d : snapshot.at("state").at("devices")) listed = listed || d.at("name") == "Test Phone";
  EXPECT_TRUE(listed) << snapshot.dump();
  EXPECT_EQ(seen.at("bad_message"), R"({"code":"bad_message","message":"Message must be JSON","targetToken":")" + token +
                                         R"(","type":"error"})");
  EXPECT_EQ(seen.at("unknown_message"), R"({"code":"unknown_message","message":"Unsupported message type","targetToken":")" +
                                            token + R"(","type":"error"})");

  interrupt_and_expect_clean_exit(child);
  // The PIN and the token never reach the log.
  EXPECT_EQ(child.err().find(token), std::string::npos);
}

// Two phones paired before the start, each on its WebSocket: what one of them gets wrong is
// answered to it alone, and its failing controller states do not flood the log.
TEST_F(HeadlessServer, OneDevicesGarbageIsAnsweredToThatDeviceAlone) {
  const std::string token_a(64, 'a'), token_b(64, 'b');
  auto stored = [](const std::string& token, const std::string& id) {
    return support::json{{"token", token},
                         {"device", {{"id", id}, {"name", "Phone " + id}, {"platform", "android"},
                                     {"pairedAt", "2026-01-01T00:00:00.000Z"}}}};
  };
  fs::create_directories(config);
  ASSERT_TRUE(support::write_private_file(config / "paired-devices.json",
                                          support::json::array({stored(token_a, "a"), stored(token_b, "b")}).dump()));
  ChildProcess child({kBinary, "--headless"}, env());
  ASSERT_TRUE(child.wait_for_stdout(banner_done)) << "out: " << child.out() << "\nerr: " << child.err();

  constexpr int kStates = 300;
  const auto first_state_possible = std::chrono::steady_clock::now();
  ChildProcess phones({"/usr/bin/python3", std::string(ORBALUNE_TEST_SOURCE_DIR) + "/desktop_app/two_devices.py",
                       std::to_string(port), token_a, token_b, std::to_string(kStates)},
                      minimal_env({}));
  ASSERT_EQ(phones.wait(std::chrono::seconds(60)), 0) << phones.out() << phones.err();
  auto seen = support::json::parse(phones.out());

  // The sender gets each answer, addressed to it.
  std::vector<std::string> codes;
  for (const auto& error : seen.at("a_errors")) {
    codes.push_back(error.at("code"));
    EXPECT_EQ(error.value("targetToken", ""), token_a) << error.dump();
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"bad_message", "unknown_message", "unknown_message"}));
  // The other phone's own answer comes after everything pushed before it, and no error of
  // the first phone's is among what came first.
  const auto& b_seen = seen.at("b_seen");
  ASSERT_FALSE(b_seen.empty());
  EXPECT_EQ(b_seen.back().at("type"), "blackberry.media.state");
  EXPECT_EQ(b_seen.back().at("targetToken"), token_b);
  for (const auto& message : b_seen) EXPECT_NE(message.value("type", ""), "error") << message.dump();

  interrupt_and_expect_clean_exit(child);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                        first_state_possible).count();
  // Every failed state is accounted for: at most one line a second, the rest as counts.
  int lines = 0, held_back = 0;
  std::smatch m;
  const std::string err = child.err();
  const std::regex failed(R"(\[brisquell\] gamepad\.state failed: ([^\n]*))");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), failed); it != std::sregex_iterator(); ++it) {
    const std::string rest = (*it)[1];
    if (std::regex_match(rest, m, std::regex(R"(([0-9]+) more held back)"))) {
      held_back += std::stoi(m[1]);
      continue;
    }
    ++lines;
    if (std::regex_search(rest, m, std::regex(R"( \(([0-9]+) more like this held back\)$)"))) held_back += std::stoi(m[1]);
  }
  EXPECT_GE(lines, 1) << err;
  EXPECT_LE(lines, seconds + 1) << err;
  EXPECT_EQ(lines + held_back, kStates) << err;
}

// Writes that the last run did not live to rename left temporary copies of the stores; the
// start removes exactly those and nothing else in the folder.
TEST_F(HeadlessServer, StartRemovesWhatInterruptedWritesLeftAndNothingElse) {
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const std::vector<fs::path> stale = {
      config / ("paired-devices." + uuid + ".tmp"),
      config / ("desktop-id." + uuid + ".tmp"),
      config / ("transport-identity." + uuid + ".tmp"),
      config / ("transport-identity-key." + uuid + ".tmp"),
      config / ("obs." + uuid + ".tmp"),
      config / ("deck-profiles." + uuid + ".tmp"),
      config / "deck-icons" / ("app-icon-0123456789abcdef01234567." + uuid + ".tmp"),
  };
  const std::vector<fs::path> others = {
      config / ("notes." + uuid + ".tmp"),                      // not a store of the program
      config / ("paired-devices." + uuid + ".tmp.bak"),         // not the temporary's name
      config / "paired-devices.tmp",                            // no UUID
      config / "paired-devices.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp",  // not as the writer spells it
      config / ("obs." + uuid.substr(1) + ".tmp"),              // a UUID one digit short
      config / ("paired-devices." + uuid + ".TMP"),
      config / "deck-icons" / ("notes." + uuid + ".tmp"),       // not an icon's
      config / "deck-icons" / "app-icon-0123456789abcdef01234567.png",
  };
  for (const auto& p : stale) write_file(p, "left over");
  for (const auto& p : others) write_file(p, "someone's");
  // Named as a temporary, but not a regular file: a folder, and a link to a file elsewhere.
  const fs::path folder = config / ("desktop-id.1" + uuid.substr(1) + ".tmp");
  fs::create_directories(folder);
  const fs::path target = home.path() / "elsewhere";
  write_file(target, "kept");
  const fs::path link = config / ("paired-devices.2" + uuid.substr(1) + ".tmp");
  fs::create_symlink(target, link);

  ChildProcess child({kBinary, "--headless"}, env());
  ASSERT_TRUE(child.wait_for_stdout(banner_done)) << "out: " << child.out() << "\nerr: " << child.err();
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target));
  interrupt_and_expect_clean_exit(child);
}

TEST_F(HeadlessServer, IphoneOnTheCableIsPairedWhileTheWindowIsOpen) {
  // An iPhone attached through the multiplexing service says hello without a token while the
  // banner's pairing window is open: the desktop pairs it over the cable and serves it.
  fixtures::FakeUsbmuxService usbmux;
  std::promise<support::json> seen;
  fixtures::FakeIosDevice iphone;
  iphone.id = 3;
  iphone.udid = "00008110-E2E";
  iphone.phone = [&](fixtures::PhoneEnd& phone) {
    support::json got = support::json::object();
    phone.send_text(R"({"type":"client.hello","deviceName":"Cable iPhone","platform":"ios"})");
    if (auto paired = phone.read_message("usb.paired", std::chrono::seconds(20))) got["paired"] = support::json::parse(*paired);
    if (auto snapshot = phone.read_message("state.snapshot", std::chrono::seconds(20)))
      got["snapshot"] = support::json::parse(*snapshot);
    seen.set_value(got);
    phone.shutdown_write();
    (void)phone.wait_closed(std::chrono::seconds(20));
  };
  usbmux.set_devices({iphone});

  ChildProcess child({kBinary, "--headless"}, env({{"USBMUXD_SOCKET_ADDRESS", usbmux.address()}}));
  ASSERT_TRUE(child.wait_for_stdout(banner_done)) << child.err();
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << child.err();
  const auto got = future.get();
  ASSERT_TRUE(got.contains("paired")) << got.dump() << child.err();
  const std::string token = got["paired"].at("token");
  EXPECT_TRUE(support::is_token_shaped(token));
  EXPECT_EQ(got["paired"].at("device").at("name"), "Cable iPhone");
  ASSERT_TRUE(got.contains("snapshot")) << got.dump();
  bool listed = false;
  for (const auto& d : got["snapshot"].at("state").at("devices")) listed = listed || d.at("name") == "Cable iPhone";
  EXPECT_TRUE(listed) << got["snapshot"].dump();

  // The service was asked for the phone's port under the program's label.
  const auto connects = usbmux.requests_of("Connect");
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects[0].prog_name, "Orbalune-00008110-E2E");
  EXPECT_EQ(connects[0].device_id, 3u);
  auto registry = support::read_file(config / "paired-devices.json");
  ASSERT_TRUE(registry);
  EXPECT_NE(registry->find(token), std::string::npos);

  interrupt_and_expect_clean_exit(child);
  EXPECT_EQ(child.err().find(token), std::string::npos) << "the token never reaches the log";
}

TEST_F(HeadlessServer, PortInUseKeepsWaitingForCtrlC) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  ChildProcess child({kBinary, "-s"}, env());
  ASSERT_TRUE(child.wait_for_stdout(banner_done)) << child.err();
  ASSERT_TRUE(child.wait_for_stderr([](const std::string& e) {
    return e.find("failed to run Orbalune companion server: Address already in use\n") != std::string::npos;
  })) << child.err();
  EXPECT_EQ(child.wait(std::chrono::milliseconds(300)), std::nullopt) << "must wait for Ctrl+C";
  interrupt_and_expect_clean_exit(child);
  ::close(fd);
}

// A termination request ends the mode exactly as Ctrl+C does: the same shutdown line, nothing
// more on either stream, status 0.
TEST_F(HeadlessServer, TerminationRequestEndsTheModeAsCtrlCDoes) {
  std::map<int, std::pair<std::string, std::string>> ends;  // by signal: stdout after the banner, stderr
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    ChildProcess child({kBinary, "--headless"}, env());
    ASSERT_TRUE(child.wait_for_stdout(banner_done)) << child.err();
    // Serving: the signal reaches a running server, not one still starting.
    auto described = first_pair_request();
    ASSERT_EQ(described.status, 200) << described.error << child.err();
    child.signal(sig);
    auto status = child.wait();
    ASSERT_TRUE(status) << "did not end after the signal";
    EXPECT_EQ(*status, 0) << child.err();
    const std::string last_banner_line = "  Press Ctrl+C to terminate\n";
    const auto after = child.out().find(last_banner_line);
    ASSERT_NE(after, std::string::npos) << child.out();
    ends[sig] = {child.out().substr(after + last_banner_line.size()), child.err()};
    EXPECT_EQ(ends[sig].first, "\nShutting down Orbalune companion.\n");
    EXPECT_EQ(child.err().find("Sanitizer"), std::string::npos) << child.err();
  }
  EXPECT_EQ(ends[SIGTERM], ends[SIGINT]);
}

TEST_F(HeadlessServer, HostMustBeAnIpLiteral) {
  ChildProcess child({kBinary, "--server"}, env({{"ORBALUNE_HOST", "localhost"}}));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_EQ(child.out(), "");
  EXPECT_NE(child.err().find("ORBALUNE_HOST must be an IP address"), std::string::npos) << child.err();
}

TEST_F(HeadlessServer, NoConfigurationDirectoryStopsBeforeTheBanner) {
  ChildProcess child({kBinary, "--headless"}, env({}, {"HOME", "ORBALUNE_CONFIG_DIR"}));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_EQ(child.out(), "");
  EXPECT_NE(child.err().find("failed to initialize the Orbalune transport identity"), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("headless server thread failed\n"), std::string::npos) << child.err();
}

// ---- files placed where the program looks ----------------------------------------------------

// A FIFO, a directory or a socket where the program reads one of its files: each is unreadable,
// with that file's own outcome, and none stalls the program. Stores fall back (the server
// starts and answers); an LRC candidate is skipped, so the new track's lyrics are looked up
// online and requests are answered meanwhile; the TLS identity refuses to start. What was
// placed is never destroyed: it stays, or (the device registry) is set aside with its kind and
// mode, or (the desktop id) a new id is written in its place unless it is a directory.
enum class Outcome { serves, looks_lyrics_up, refuses_to_start };
enum class Afterwards { in_place, set_aside, new_id };
struct PlacedCase {
  const char* file;  // inside the configuration folder
  Outcome outcome;
  Afterwards afterwards;
};
const PlacedCase kPlacedFiles[] = {
    {"paired-devices.json", Outcome::serves, Afterwards::set_aside},
    {"deck-profiles.json", Outcome::serves, Afterwards::in_place},  // set aside by the first deck save
    {"privacy.json", Outcome::serves, Afterwards::in_place},
    {"obs.json", Outcome::serves, Afterwards::in_place},
    {"desktop-id", Outcome::serves, Afterwards::new_id},
    {"transport-identity.der", Outcome::refuses_to_start, Afterwards::in_place},
    {"lyrics/Song.lrc", Outcome::looks_lyrics_up, Afterwards::in_place},  // the first candidate of a track "Song"
};

fs::file_type type_of(fixtures::SpecialFile kind) {
  switch (kind) {
    case fixtures::SpecialFile::fifo: return fs::file_type::fifo;
    case fixtures::SpecialFile::directory: return fs::file_type::directory;
    case fixtures::SpecialFile::socket: return fs::file_type::socket;
  }
  return fs::file_type::none;
}

class PlacedFile : public HeadlessServer,
                   public testing::WithParamInterface<std::tuple<PlacedCase, fixtures::SpecialFile>> {};

// A TCP listener on 127.0.0.1 that stands for the lyrics service: the program connecting to it
// shows that the new track's local lookup is over.
class LyricsServiceStandIn {
 public:
  LyricsServiceStandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("could not listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
  }
  ~LyricsServiceStandIn() { ::close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether the program connected within `timeout`; the connection is closed at once, so its
  // lookup ends as "not found".
  bool connected(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    ::close(conn);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_P(PlacedFile, IsUnreadableAndNeverStallsTheProgram) {
  const auto& [placed, kind] = GetParam();
  const fs::path path = config / placed.file;
  fixtures::place_special_file(path, kind);
  ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
  const auto expect_kept = [&](const fs::path& where) {
    EXPECT_EQ(fs::symlink_status(where).type(), type_of(kind)) << where;
    EXPECT_EQ(fixtures::file_mode(where), 0750u) << where;
  };
  std::map<std::string, std::string> extra;
  std::optional<LyricsServiceStandIn> lyrics_service;
  const std::string phone_token(64, 'c');
  if (placed.outcome == Outcome::looks_lyrics_up) {
    // A paired phone listens: the now-playing poller reads only while a device does.
    ASSERT_TRUE(support::write_private_file(
        config / "paired-devices.json",
        support::json::array({{{"token", phone_token},
                               {"device", {{"id", "c"}, {"name", "Phone c"}, {"platform", "android"},
                                           {"pairedAt", "2026-01-01T00:00:00.000Z"}}}}})
            .dump()));
    lyrics_service.emplace();
    const auto sim = home.path() / "sim.json";
    ASSERT_TRUE(support::write_file(sim, R"({"nowPlaying":{"title":"Song","playing":true}})"));
    extra = {{"ORBALUNE_SIM_STATE", sim.string()},
             {"ORBALUNE_LYRICS_BASE_URL", lyrics_service->base()},
             {"ORBALUNE_MUSIC_SEARCH_BASE_URL", "off"}};
  }
  ChildProcess child({kBinary, "--headless"}, env(extra));

  if (placed.outcome == Outcome::refuses_to_start) {
    auto status = child.wait();
    ASSERT_TRUE(status) << "stalled; out: " << child.out() << "\nerr: " << child.err();
    EXPECT_NE(*status, 0);
    EXPECT_EQ(child.out(), "");
    EXPECT_NE(child.err().find("transport identity is incomplete or corrupt"), std::string::npos) << child.err();
    expect_kept(path);
    return;
  }
  ASSERT_TRUE(child.wait_for_stdout(banner_done))
      << "stalled at start; out: " << child.out() << "\nerr: " << child.err();
  std::optional<ChildProcess> phone;
  if (lyrics_service) {
    phone.emplace(std::vector<std::string>{"/usr/bin/python3",
                                           std::string(ORBALUNE_TEST_SOURCE_DIR) + "/desktop_app/listening_phone.py",
                                           std::to_string(port), phone_token},
                  minimal_env({}));
    ASSERT_TRUE(phone->wait_for_stdout([](const std::string& out) { return out.find("listening") != std::string::npos; }))
        << "the phone did not get its snapshot; " << phone->err() << child.err();
    ASSERT_TRUE(lyrics_service->connected(std::chrono::seconds(20)))
        << "the track's lyrics were never looked up online; err: " << child.err();
  }
  auto described = first_pair_request();
  EXPECT_EQ(described.status, 200) << described.error << child.err();
  phone.reset();  // the phone goes first
  interrupt_and_expect_clean_exit(child);

  if (placed.afterwards == Afterwards::set_aside) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(config))
      if (entry.path().filename().string().starts_with(std::string(placed.file) + ".unreadable-"))
        aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    expect_kept(aside[0]);
  } else if (placed.afterwards == Afterwards::new_id && kind != fixtures::SpecialFile::directory) {
    auto id = support::read_file(path);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
  } else {
    expect_kept(path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlacedFile,
    testing::Combine(testing::ValuesIn(kPlacedFiles),
                     testing::Values(fixtures::SpecialFile::fifo, fixtures::SpecialFile::directory,
                                     fixtures::SpecialFile::socket)),
    [](const testing::TestParamInfo<PlacedFile::ParamType>& info) {
      std::string name = std::get<0>(info.param).file;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name + "_" + fixtures::special_file_name(std::get<1>(info.param));
    });

}  // namespace
