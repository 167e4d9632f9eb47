// Pairing with another computer, and revoking the link on its side, against the fake peer
// computer (tests/fixtures/fake_peer_computer.py) on 127.0.0.1:4177 and :4180, inside a network
// namespace of the test's own. Every refusal keeps computer-links.json as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "computer_control/computer_control.h"
#include "fixtures/common.h"
#include "fixtures/python_child.h"
#include "net_helpers.h"
#include "support/blocking_pool.h"

namespace computer_control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run;

constexpr const char* kOwnId = "local-desktop-0000-aaaa";
constexpr const char* kPeerId = "peer-desktop-1111-bbbb";
const std::string kToken(64, 'k');

class ComputerPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ENTER_OWN_NETWORK_NAMESPACE();
    std::ofstream(config_.path() / "desktop-id") << kOwnId;
    script_ = work_.path() / "script.json";
    record_ = work_.path() / "record.jsonl";
    write_script(json::object());
    peer_ = std::make_unique<fixtures::PythonChild>(
        fixtures::test_source("fixtures/fake_peer_computer.py"),
        std::vector<std::string>{"--host", "127.0.0.1", "--script", script_.string(), "--record", record_.string()});
    auto line = json::parse(peer_->line(), nullptr, false);
    ASSERT_TRUE(line.is_object() && line.contains("fingerprint")) << "the fake peer did not start";
    fingerprint_ = line["fingerprint"];
    code_ = fingerprint_.substr(0, 12);
    for (char& c : code_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    tools_.blocking = std::make_shared<support::BlockingPool>();
    tools_.connector = system_connector();
  }

  void TearDown() override {
    if (tools_.blocking) tools_.blocking->stop_and_join();
  }

  void write_script(const json& script) { std::ofstream(script_) << script.dump(); }

  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> records_on(int port) const {
    std::vector<json> out;
    for (auto& r : records())
      if (r["port"] == port) out.push_back(r);
    return out;
  }

  json metadata() const {
    return {{"id", "window-1"},
            {"desktopId", kPeerId},
            {"desktopName", "Peer Desk"},
            {"certificateSha256", "{fingerprint}"},
            {"transportProtocolVersion", 3},
            {"computerControlVersion", 1},
            {"connectionAddresses", json::array()}};
  }
  json confirmation() const {
    return {{"token", kToken}, {"device", {{"id", "dev-1"}, {"platform", "computer"}}}};
  }
  json script(json pair, json confirm) const {
    return {{"pair", std::move(pair)}, {"confirm", std::move(confirm)}, {"revoke", {{"status", 204}, {"body", ""}}}};
  }

  support::Result<LinkedComputer> pair(std::string address = "127.0.0.1", std::string pin = "123456",
                                       std::string code = "") {
    auto store = ComputerLinkStore::load();
    return run(store.pair(tools_, std::move(address), std::move(pin), code.empty() ? code_ : std::move(code)));
  }

  std::string links_file() const {
    std::ifstream in(config_.path() / kLinksFile, std::ios::binary);
    if (!in) return "<none>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fixtures::TempConfigDir config_;
  fixtures::TempDir work_;
  fs::path script_, record_;
  std::unique_ptr<fixtures::PythonChild> peer_;
  std::string fingerprint_, code_;
  PairingTools tools_;
};

TEST_F(ComputerPairingTest, PairsAndStoresTheLink) {
  write_script(script({{"status", 200}, {"body", metadata()}}, {{"status", 200}, {"body", confirmation()}}));
  auto linked = pair(" 127.0.0.1 ", "123456", "  " + code_.substr(0, 4) + "-" + code_.substr(4));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, (LinkedComputer{kPeerId, "Peer Desk", "127.0.0.1", fingerprint_}));
  auto stored = ComputerLinkStore::load();
  ASSERT_FALSE(stored.load_error());
  EXPECT_EQ(stored.get(kPeerId), (StoredComputerLink{kPeerId, "Peer Desk", "127.0.0.1", fingerprint_, kToken}));
  EXPECT_EQ(fixtures::file_mode(config_.path() / kLinksFile) & 0777, 0600u);

  // The confirmation body: exactly these keys in this order, a fresh lower-case UUID v4.
  auto confirms = records_on(4180);
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0]["path"], "/pair/confirm");
  EXPECT_EQ(confirms[0]["headers"]["content-type"], "application/json");
  auto body = nlohmann::ordered_json::parse(confirms[0]["body"].get<std::string>());
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "pin", "platform", "requestId", "sessionId"}));
  EXPECT_EQ(body["pin"], "123456");
  EXPECT_EQ(body["platform"], "computer");
  EXPECT_EQ(body["sessionId"], "window-1");
  EXPECT_TRUE(std::regex_match(body["requestId"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << body["requestId"];

  // Pairing again replaces the link in place.
  auto again = pair();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(ComputerLinkStore::load().list().size(), 1u);

  // Revocation: the token as bearer; only a 2xx counts.
  auto store = ComputerLinkStore::load();
  ASSERT_TRUE(run(store.revoke_remote(kPeerId)));
  auto revokes = records_on(4180);
  ASSERT_EQ(revokes.back()["path"], "/computer/revoke-self");
  EXPECT_EQ(revokes.back()["headers"]["authorization"], "Bearer " + kToken);
  const std::string cannot =
      "The other computer could not revoke the link. You can forget it locally and revoke this computer there later";
  for (int status : {302, 401, 500}) {
    json s = script({{"status", 200}, {"body", metadata()}}, {{"status", 200}, {"body", confirmation()}});
    s["revoke"] = {{"status", status}, {"body", ""}};
    write_script(s);
    auto revoked = run(store.revoke_remote(kPeerId));
    ASSERT_FALSE(revoked) << status;
    EXPECT_EQ(revoked.error(), cannot) << status;
  }
  EXPECT_EQ(run(store.revoke_remote("nobody")).error(), "Linked computer not found");
  // The file is untouched by revocation; the link goes only with unlink.
  EXPECT_EQ(store.list().size(), 1u);
  // Offline: nothing answers any more.
  peer_.reset();
  EXPECT_EQ(run(store.revoke_remote(kPeerId)).error(),
            "The other computer is offline. Try again when it is online, or forget it locally and revoke this "
            "computer there later");
}

TEST_F(ComputerPairingTest, Refusals) {
  struct Row {
    const char* what;
    json pair;     // the answer of GET /pair; null: no answer at all (the fake is stopped)
    json confirm;  // the answer of POST /pair/confirm
    std::string text;
    bool prefix = false;
    bool confirm_reached = true;
  };
  const json ok_pair = {{"status", 200}, {"body", metadata()}};
  const json ok_confirm = {{"status", 200}, {"body", confirmation()}};
  auto meta = [&](auto change) {
    json m = metadata();
    change(m);
    return json{{"status", 200}, {"body", m}};
  };
  auto conf = [&](auto change) {
    json c = confirmation();
    change(c);
    return json{{"status", 200}, {"body", c}};
  };
  std::string other_fp = std::string(64, 'c');
  const std::vector<Row> rows = {
      {"a closed pairing window", {{"status", 423}, {"body", {{"error", "pairing_closed"}}}}, ok_confirm,
       "Open pairing on the other computer, then try again", false, false},
      {"no computer control version", meta([](json& m) { m.erase("computerControlVersion"); }), ok_confirm,
       "The other computer needs a Orbalune version with computer control", false, false},
      {"computer control version 2", meta([](json& m) { m["computerControlVersion"] = 2; }), ok_confirm,
       "The other computer needs a Orbalune version with computer control", false, false},
      {"transport version 300", meta([](json& m) { m["transportProtocolVersion"] = 300; }), ok_confirm,
       "Invalid pairing response: invalid value: integer `300`, expected u8", true, false},
      {"transport version 2", meta([](json& m) { m["transportProtocolVersion"] = 2; }), ok_confirm,
       "The other computer needs a Orbalune version with computer control", false, false},
      {"a blank desktop name", meta([](json& m) { m["desktopName"] = " \t"; }), ok_confirm,
       "The other computer needs a Orbalune version with computer control", false, false},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, ok_confirm, "Invalid pairing response: ", true, false},
      {"this computer's own id", meta([](json& m) { m["desktopId"] = kOwnId; }), ok_confirm,
       "This is the current computer", false, false},
      {"a code that is not the fingerprint's start",
       meta([&](json& m) { m["certificateSha256"] = "aaaa" + fingerprint_.substr(0, 60); }), ok_confirm,
       "Security code does not match the other computer. Do not pair until both codes match", false, false},
      {"409", ok_pair, {{"status", 409}, {"body", {{"error", "too_many"}}}},
       "The other computer already has 5 linked computers"},
      {"401", ok_pair, {{"status", 401}, {"body", {{"error", "invalid_pin"}}}}, "The code was rejected or expired"},
      {"a certificate that is not the advertised one",
       meta([&](json& m) { m["certificateSha256"] = fingerprint_.substr(0, 12) + other_fp.substr(12); }), ok_confirm,
       "Secure pairing failed: ", true, false},
      {"a short token", ok_pair, conf([](json& c) { c["token"] = std::string(31, 'k'); }),
       "The other computer returned an invalid credential"},
      {"platform ios", ok_pair, conf([](json& c) { c["device"]["platform"] = "ios"; }),
       "The other computer returned an invalid credential"},
      {"no device", ok_pair, conf([](json& c) { c.erase("device"); }),
       "Invalid pairing confirmation: missing field `device` in struct PairingConfirmation"},
  };
  // A link already stored, which no refusal may touch.
  ASSERT_TRUE(persist_links(config_.path() / kLinksFile,
                            std::vector{StoredComputerLink{"kept", "Kept", "10.1.2.3", std::string(64, 'e'), kToken}}));
  const std::string before = links_file();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(record_);
    write_script(script(row.pair, row.confirm));
    auto linked = pair();
    ASSERT_FALSE(linked);
    if (row.prefix)
      EXPECT_TRUE(linked.error().starts_with(row.text)) << linked.error();
    else
      EXPECT_EQ(linked.error(), row.text);
    EXPECT_EQ(links_file(), before);
    EXPECT_EQ(records_on(4177).size(), 1u);
    // Where the PIN must not be sent, the TLS port sees nothing at all.
    if (!row.confirm_reached) {
      EXPECT_TRUE(records_on(4180).empty());
    }
  }
  {
    SCOPED_TRACE("the pin check names the fingerprint");
    write_script(script(meta([&](json& m) { m["certificateSha256"] = fingerprint_.substr(0, 12) + other_fp.substr(12); }),
                        ok_confirm));
    auto linked = pair();
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("Orbalune certificate fingerprint changed"), std::string::npos) << linked.error();
  }

  // What the user typed is checked before any traffic.
  std::filesystem::remove(record_);
  write_script(script(ok_pair, ok_confirm));
  EXPECT_EQ(pair("127.0.0.1", "12 345").error(), "Enter the six-digit code shown on the other computer");
  EXPECT_EQ(pair("127.0.0.1", " 123456").error(), "Enter the six-digit code shown on the other computer");
  EXPECT_EQ(pair("127.0.0.1", "12345").error(), "Enter the six-digit code shown on the other computer");
  EXPECT_EQ(pair("host.local").error(), "Enter the other computer's local IP address");
  EXPECT_EQ(pair("010.0.0.1").error(), "Enter the other computer's local IP address");
  EXPECT_EQ(pair("127.0.0.1", "123456", "0123456789").error(),
            "Enter the 12-character security code shown on the other computer");
  EXPECT_TRUE(records().empty());

  // Nothing listening at all.
  peer_.reset();
  auto offline = pair();
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().starts_with("Could not reach Orbalune on the other computer: ")) << offline.error();
  EXPECT_EQ(links_file(), before);
}

TEST_F(ComputerPairingTest, FiveLinksAreTheLimit) {
  std::vector<StoredComputerLink> five;
  for (int i = 0; i < 5; ++i)
    five.push_back({"other-" + std::to_string(i), "Other", "10.0.0." + std::to_string(i + 1), std::string(64, 'e'), kToken});
  ASSERT_TRUE(persist_links(config_.path() / kLinksFile, five));
  write_script(script({{"status", 200}, {"body", metadata()}}, {{"status", 200}, {"body", confirmation()}}));
  auto sixth = pair();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), "You can link up to 5 computers");
  EXPECT_TRUE(records_on(4180).empty());

  // One of the five pairing again keeps its place.
  five[2].id = kPeerId;
  ASSERT_TRUE(persist_links(config_.path() / kLinksFile, five));
  auto again = pair();
  ASSERT_TRUE(again) << again.error();
  auto list = ComputerLinkStore::load().list();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[2], (LinkedComputer{kPeerId, "Peer Desk", "127.0.0.1", fingerprint_}));
}

TEST_F(ComputerPairingTest, AKeptLoadErrorRefusesBeforeAnyTraffic) {
  std::ofstream(config_.path() / kLinksFile) << "damaged";
  write_script(script({{"status", 200}, {"body", metadata()}}, {{"status", 200}, {"body", confirmation()}}));
  auto linked = pair();
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("Saved computer links cannot be read: ")) << linked.error();
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(links_file(), "damaged");
}

}  // namespace
}  // namespace computer_control
