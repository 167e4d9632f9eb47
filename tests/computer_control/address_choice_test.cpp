// The address choice: the ordering rule and the measurement over a scripted connector, then a
// real pairing over two veth pairs into the fake peer computer's own namespace, the typed
// address slowed by netem: the link stores the faster one.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "computer_control/computer_control.h"
#include "fixtures/common.h"
#include "net_helpers.h"
#include "support/blocking_pool.h"

namespace computer_control {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using nlohmann::json;

// Answers each attempt from a list, in turn (the last one repeats).
class ScriptedConnector final : public Connector {
 public:
  explicit ScriptedConnector(std::vector<std::optional<std::chrono::nanoseconds>> answers)
      : answers_(std::move(answers)) {}
  std::optional<std::chrono::nanoseconds> attempt(const boost::asio::ip::address_v4&, std::uint16_t,
                                                  std::chrono::milliseconds) const override {
    const auto i = std::min(next_++, answers_.size() - 1);
    return answers_[i];
  }

 private:
  std::vector<std::optional<std::chrono::nanoseconds>> answers_;
  mutable std::size_t next_ = 0;
};

TEST(ConnectionLatency, TheSlowestOfThreeAttempts) {
  const auto a = make_address_v4("10.0.0.1");
  EXPECT_EQ(connection_latency(ScriptedConnector({std::nullopt}), a, 4180), std::nullopt);
  EXPECT_EQ(connection_latency(ScriptedConnector({10ms, std::nullopt, std::nullopt}), a, 4180), 120ms);
  EXPECT_EQ(connection_latency(ScriptedConnector({std::nullopt, 10ms, std::nullopt}), a, 4180), 120ms);
  EXPECT_EQ(connection_latency(ScriptedConnector({3ms, 9ms, 5ms}), a, 4180), 9ms);
}

TEST(AddressOrder, Table) {
  using Row = std::pair<const char*, std::optional<std::chrono::nanoseconds>>;
  struct Case {
    const char* what;
    std::vector<Row> in;
    std::vector<const char*> out;
  };
  const std::vector<Case> cases = {
      {"reachable before unreachable", {{"10.0.0.1", std::nullopt}, {"10.0.0.9", 100ms}}, {"10.0.0.9", "10.0.0.1"}},
      {"shorter first", {{"10.0.0.1", 30ms}, {"10.0.0.9", 5ms}}, {"10.0.0.9", "10.0.0.1"}},
      {"equal times: the smaller number", {{"192.168.0.1", 5ms}, {"10.0.0.2", 5ms}}, {"10.0.0.2", "192.168.0.1"}},
      {"numbers, not text", {{"10.0.0.10", 5ms}, {"10.0.0.9", 5ms}}, {"10.0.0.9", "10.0.0.10"}},
      {"unreachable by number",
       {{"192.168.0.1", std::nullopt}, {"10.0.0.2", std::nullopt}, {"9.0.0.1", 120ms}},
       {"9.0.0.1", "10.0.0.2", "192.168.0.1"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<MeasuredAddress> v;
    for (const auto& [a, d] : c.in) v.emplace_back(make_address_v4(a), d);
    order_candidates(v);
    std::vector<std::string> got, want(c.out.begin(), c.out.end());
    for (const auto& m : v) got.push_back(m.first.to_string());
    EXPECT_EQ(got, want) << c.what;
  }
  // choose_address answers none when nothing is reachable.
  const std::vector<boost::asio::ip::address_v4> two{make_address_v4("10.0.0.1"), make_address_v4("10.0.0.2")};
  EXPECT_EQ(choose_address(ScriptedConnector({std::nullopt}), two), std::nullopt);
  EXPECT_EQ(choose_address(ScriptedConnector({1ms}), two), make_address_v4("10.0.0.1"));
}

TEST(SystemConnector, RefusedAndAccepted) {
  ENTER_OWN_NETWORK_NAMESPACE();
  auto connector = system_connector();
  const auto lo = make_address_v4("127.0.0.1");
  EXPECT_EQ(connection_latency(*connector, lo, 4180), std::nullopt);
  testing::Background listener("exec python3 -c \"import socket,time;s=socket.socket();s.bind(('127.0.0.1',4180));"
                               "s.listen(64);time.sleep(600)\"");
  ASSERT_TRUE(testing::wait_for_listener("127.0.0.1", 4180));
  auto took = connection_latency(*connector, lo, 4180);
  ASSERT_TRUE(took);
  EXPECT_LE(*took, kProbeLimit);
}

// The fake peer in a namespace of its own, joined to this one by two veth pairs: 10.91.1.0/24
// (slowed by 50 ms with netem) and 10.91.2.0/24. A kernel without netem gets the other case of
// the rule instead: the typed address refuses on 4180 (the fake's TLS port listens on the
// second address only), so the answering one wins.
TEST(AddressChoice, PairingStoresTheFasterAddress) {
  ENTER_OWN_NETWORK_NAMESPACE();
  fixtures::TempConfigDir config;
  std::ofstream(config.path() / "desktop-id") << "local-desktop-0000-aaaa";
  fixtures::TempDir work;
  const auto dir = work.path().string();
  const std::string script = dir + "/script.json", record = dir + "/record.jsonl";
  std::ofstream(script) << "{}";
  // The peer's namespace waits for its links, then runs the fake on every address.
  testing::Background peer("exec unshare -n sh -c 'echo $$ > " + dir + "/pid; ip link set lo up; while [ ! -e " +
                           dir + "/go ]; do sleep 0.05; done; exec python3 " +
                           fixtures::test_source("fixtures/fake_peer_computer.py").string() +
                           " --host 0.0.0.0 --script " + script + " --record " + record + " $(cat " + dir +
                           "/go) > " + dir + "/out'");
  // The shell creates the file before it writes the number into it.
  std::string pid;
  ASSERT_TRUE(fixtures::eventually([&] {
    std::ifstream(dir + "/pid") >> pid;
    return !pid.empty();
  }));
  const std::string in_peer = "nsenter -t " + pid + " -n ";
  auto setup = fixtures::run_command(
      "set -e; ip link add cl1 type veth peer name pe1 netns " + pid + "; ip link add cl2 type veth peer name pe2 netns " +
      pid + "; ip addr add 10.91.1.1/24 dev cl1; ip addr add 10.91.2.1/24 dev cl2; ip link set cl1 up; ip link set cl2 up; " +
      in_peer + "ip addr add 10.91.1.2/24 dev pe1; " + in_peer + "ip addr add 10.91.2.2/24 dev pe2; " + in_peer +
      "ip link set pe1 up; " + in_peer + "ip link set pe2 up 2>&1");
  if (setup.status != 0) GTEST_SKIP() << "cannot build the veth pairs: " << setup.output;
  auto slowed = fixtures::run_command("tc qdisc add dev cl1 root netem delay 50ms 2>&1");
  const bool netem = slowed.status == 0;
  if (!netem) std::printf("netem is not available (%s): the typed address refuses on 4180 instead\n", slowed.output.c_str());
  std::ofstream(dir + "/go.tmp") << (netem ? "" : "--tls-host 10.91.2.2");
  std::filesystem::rename(dir + "/go.tmp", dir + "/go");
  std::string fingerprint;
  ASSERT_TRUE(fixtures::eventually([&] {
    std::ifstream in(dir + "/out");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto j = json::parse(line, nullptr, false);
    if (!j.is_object()) return false;
    fingerprint = j["fingerprint"];
    return true;
  }));
  ASSERT_TRUE(testing::wait_for_listener("10.91.2.2", 4180));

  const json metadata = {{"id", "window-1"},
                         {"desktopId", "peer-desktop-1111-bbbb"},
                         {"desktopName", "Peer"},
                         {"certificateSha256", "{fingerprint}"},
                         {"transportProtocolVersion", 3},
                         {"computerControlVersion", 1},
                         {"connectionAddresses", {"10.91.2.2", "010.91.2.2", "fe80::1", "10.91.1.2"}}};
  const json confirmation = {{"token", std::string(64, 'k')}, {"device", {{"platform", "computer"}}}};
  std::ofstream(script) << json{{"pair", {{"status", 200}, {"body", metadata}}},
                                {"confirm", {{"status", 200}, {"body", confirmation}}}}
                               .dump();

  PairingTools tools{std::make_shared<support::BlockingPool>(), system_connector()};
  auto store = ComputerLinkStore::load();
  auto linked = testing::run(store.pair(tools, "10.91.1.2", "123456", fingerprint.substr(0, 12)));
  tools.blocking->stop_and_join();
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->address, "10.91.2.2");
  EXPECT_EQ(ComputerLinkStore::load().get("peer-desktop-1111-bbbb")->address, "10.91.2.2");
  // GET /pair went to the typed address, the confirmation to the chosen one.
  std::ifstream in(record);
  std::vector<json> seen;
  for (std::string line; std::getline(in, line);) seen.push_back(json::parse(line));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["local"], "10.91.1.2");
  EXPECT_EQ(seen[1]["local"], "10.91.2.2");
  EXPECT_EQ(seen[1]["path"], "/pair/confirm");
}

}  // namespace
}  // namespace computer_control
