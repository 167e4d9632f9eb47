// Outgoing sessions against the fake peer computer in its sessions mode
// (tests/fixtures/fake_peer_computer.py --sessions: a pinned wss server on 127.0.0.1:4180 that
// records every frame with its time), inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <thread>

#include "computer_control/connections_impl.h"
#include "fixtures/common.h"
#include "fixtures/python_child.h"
#include "fixtures/recording_input.h"
#include "net_helpers.h"

namespace computer_control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOwn = "local-desktop-0000-aaaa";
constexpr const char* kPeer = "peer-desktop-1111-bbbb";
const std::string kSecretToken = "secret" + std::string(58, 'k');

DisplayTopology screen(double w, double h) {
  DisplayTopology t;
  t.width = w;
  t.height = h;
  DisplayMonitor m;
  m.id = 1;
  m.kind = "built-in";
  m.width = w;
  m.height = h;
  t.monitors.push_back(m);
  return t;
}

class OutgoingSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ENTER_OWN_NETWORK_NAMESPACE();
    script_ = work_.path() / "script.json";
    record_ = work_.path() / "record.jsonl";
    std::ofstream(script_) << "{}";
  }

  void TearDown() override {
    if (connections_) connections_->stop();
    connections_.reset();
    work_guard_.reset();
    for (auto& t : threads_) t.join();
  }

  void start_peer(const json& script = json::object()) {
    std::ofstream(script_) << script.dump();
    peer_ = std::make_unique<fixtures::PythonChild>(
        fixtures::test_source("fixtures/fake_peer_computer.py"),
        std::vector<std::string>{"--host", "127.0.0.1", "--script", script_.string(), "--record", record_.string(),
                                 "--sessions"});
    auto line = json::parse(peer_->line(), nullptr, false);
    ASSERT_TRUE(line.is_object() && line.contains("fingerprint")) << "the fake peer did not start";
    fingerprint_ = line["fingerprint"];
  }

  // Connections with one stored link to the peer, pinned to `fingerprint`, connecting now.
  void connect(const std::string& fingerprint) {
    StoredComputerLink link{kPeer, "Peer Mac", "127.0.0.1", fingerprint, kSecretToken};
    std::ofstream(config_.path() / "computer-links.json") << links_file_text(std::vector{link});
    auto links = ComputerLinkStore::load_from(config_.path() / "computer-links.json");
    auto layout = ComputerLayoutStore::load_from(config_.path() / "computer-layout.json");
    ConnectionsOptions options;
    options.own_id = kOwn;
    options.hostname = [] { return std::string("Local Mac"); };
    options.local_topology = [] { return screen(1440, 900); };
    work_guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    connections_ = std::make_shared<Connections>(links, layout, io_.get_executor(), input_.services(), options);
    connections_->start_all();
  }

  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> records_where(const std::string& ws) const {
    std::vector<json> out;
    for (auto& r : records())
      if (r.value("ws", "") == ws) out.push_back(r);
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& r : records_where("text")) out.push_back(r["text"]);
    return out;
  }
  bool wait_records(const std::string& ws, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return fixtures::eventually([&] { return records_where(ws).size() >= n; }, limit);
  }

  void tell_peer(const json& command) {
    HttpClient client(std::nullopt, std::chrono::seconds(10));
    HttpCall call;
    call.method = "POST";
    call.host = "127.0.0.1";
    call.port = kPeerHttpPort;
    call.target = "/fake/ws";
    call.json_body = command.dump();
    auto answer = testing::run(client.send(call));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->status, 204u);
  }

  void expect_no_token_logged() {
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(kSecretToken.substr(0, 10)), std::string::npos) << line;
  }

  fixtures::TempConfigDir config_;
  fixtures::TempDir work_;
  fixtures::LogCapture logs_;
  fs::path script_, record_;
  std::unique_ptr<fixtures::PythonChild> peer_;
  std::string fingerprint_;
  fixtures::RecordingInput input_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Connections> connections_;
};

TEST_F(OutgoingSessionTest, OpensWithHelloLayoutAndADisplaysRequestCarryingTheToken) {
  start_peer({{"ws", {{"on_text", {{"computer.displays.get",
                                    {json{{"type", "computer.displays"},
                                          {"topology", sorted_json(to_json(screen(2560, 1440)))}}
                                         .dump()}}}}}}});
  connect(fingerprint_);
  ASSERT_TRUE(wait_records("text", 3));
  auto open = records_where("open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["path"], "/ws?token=" + kSecretToken);
  auto sent = texts();
  auto hello = json::parse(sent[0]);
  EXPECT_EQ(hello, (json{{"type", "client.hello"}, {"platform", "computer"}, {"computerId", kOwn},
                         {"computerName", "Local Mac"}, {"topology", sorted_json(to_json(screen(1440, 900)))},
                         {"layout", {{"computers", json::array()}}}}));
  EXPECT_EQ(sent[0], hello.dump()) << "keys in ascending order";
  EXPECT_EQ(json::parse(sent[1]), (json{{"type", "computer.layout"}, {"computerId", kOwn},
                                        {"computerName", "Local Mac"}, {"layout", {{"computers", json::array()}}}}));
  EXPECT_EQ(json::parse(sent[2])["type"], "computer.displays.get");
  EXPECT_TRUE(fixtures::eventually([&] { return connections_->status() == std::map<std::string, bool>{{kPeer, true}}; }));
  EXPECT_TRUE(fixtures::eventually([&] { return connections_->display_topology(kPeer) == screen(2560, 1440); }))
      << "the answer is kept as the peer's topology";

  // Pings and binary frames keep the session; a text sent now arrives on it.
  tell_peer({{"do", "ping"}});
  tell_peer({{"do", "binary"}});
  EXPECT_TRUE(connections_->send(kPeer, json{{"type", "computer.media"}, {"command", "next"}}));
  EXPECT_TRUE(fixtures::eventually([&] {
    for (auto& t : texts())
      if (t.find("computer.media") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(records_where("open").size(), 1u);
  EXPECT_TRUE(records_where("closed").empty());
  expect_no_token_logged();
}

TEST_F(OutgoingSessionTest, AClosedSessionComesBackNoSoonerThanTwoSecondsWithoutWhatWasSentMeanwhile) {
  start_peer();
  connect(fingerprint_);
  ASSERT_TRUE(wait_records("text", 3));
  tell_peer({{"do", "close"}});
  ASSERT_TRUE(wait_records("closed", 1));
  ASSERT_TRUE(fixtures::eventually([&] { return !connections_->is_connected(kPeer); }));
  EXPECT_FALSE(connections_->send(kPeer, json{{"type", "computer.key"}, {"keycode", 99}}))
      << "nothing is queued while the session is down";
  ASSERT_TRUE(wait_records("open", 2));
  const double closed_at = records_where("closed")[0]["t"];
  const double reopened_at = records_where("open")[1]["t"];
  EXPECT_GE(reopened_at - closed_at, 1.9) << "the next attempt waits 2 s";
  ASSERT_TRUE(wait_records("text", 6));
  for (auto& t : texts()) EXPECT_EQ(t.find("\"keycode\":99"), std::string::npos);
  EXPECT_EQ(json::parse(texts()[3])["type"], "client.hello") << "a new opening exchange";
  expect_no_token_logged();
}

TEST_F(OutgoingSessionTest, AChangedCertificateIsUnavailableAndNeverUpgraded) {
  start_peer();
  connect(fingerprint_);
  ASSERT_TRUE(wait_records("text", 3));
  tell_peer({{"do", "switch_certificate"}});
  ASSERT_TRUE(logs_.wait_contains("[orbalune] computer link Peer Mac unavailable: "));
  ASSERT_TRUE(logs_.wait_contains("Orbalune certificate fingerprint changed"));
  EXPECT_EQ(records_where("open").size(), 1u) << "no upgrade with the other certificate";
  EXPECT_FALSE(connections_->is_connected(kPeer));
  expect_no_token_logged();
}

TEST_F(OutgoingSessionTest, ARefusedConnectionIsLoggedWithoutTheAddressOrToken) {
  connect(std::string(64, 'f'));  // nobody listens on 4180
  ASSERT_TRUE(logs_.wait_contains("[orbalune] computer link Peer Mac unavailable: error trying to connect: "));
  EXPECT_EQ(connections_->status(), (std::map<std::string, bool>{{kPeer, false}}));
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("wss://"), std::string::npos) << line;
  expect_no_token_logged();
}

TEST_F(OutgoingSessionTest, ConnectingAgainReplacesTheSessionAndAnUnknownIdChangesNothing) {
  start_peer();
  connect(fingerprint_);
  ASSERT_TRUE(wait_records("text", 3));
  connections_->connect("no-such-link");
  EXPECT_EQ(connections_->status(), (std::map<std::string, bool>{{kPeer, true}}));
  connections_->connect(kPeer);
  ASSERT_TRUE(wait_records("open", 2));
  ASSERT_TRUE(wait_records("closed", 1)) << "the older session was ended";
  ASSERT_TRUE(wait_records("text", 6));
  EXPECT_TRUE(fixtures::eventually([&] { return connections_->status() == std::map<std::string, bool>{{kPeer, true}}; }));
  connections_->disconnect(kPeer);
  ASSERT_TRUE(wait_records("closed", 2));
  EXPECT_TRUE(connections_->status().empty());
}

}  // namespace
}  // namespace computer_control
