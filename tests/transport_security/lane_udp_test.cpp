// The secure lane on a real UDP socket on 127.0.0.1, driven by a C++ client and by an
// independent Python client (python3-cryptography) that checks every acknowledgement.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "device_side.h"
#include "fixtures/common.h"
#include "fixtures/recording_fast_lane_host.h"
#include "fixtures/running_task.h"
#include "fixtures/udp_peer.h"
#include "support/json.h"
#include "transport_security/secure_lane.h"

namespace asio = boost::asio;
using device_side::Bytes;
using nlohmann::json;

namespace {

const std::string kToken(64, 'e');

// One lane task on its own io_context thread.
asio::awaitable<support::Status> secure_lane(std::shared_ptr<transport_security::FastLaneRegistry> reg,
                                             std::shared_ptr<fixtures::RecordingFastLaneHost> host, std::string address,
                                             std::function<void(std::uint16_t)> on_bound) {
  std::string error = co_await transport_security::run_secure_trackpad_udp(std::move(reg), std::move(host),
                                                                           std::move(address), std::move(on_bound));
  co_return support::fail(error);
}

// The encrypted lane on its own thread.
class RunningLane : public fixtures::RunningTask {
 public:
  RunningLane(std::shared_ptr<transport_security::FastLaneRegistry> reg, std::shared_ptr<fixtures::RecordingFastLaneHost> host,
              std::string address)
      : RunningTask([reg, host, address](std::function<void(std::uint16_t)> on_bound) {
          return secure_lane(reg, host, address, std::move(on_bound));
        }) {}
};

// The phone's socket, aimed at the lane.
class UdpClient {
 public:
  explicit UdpClient(std::uint16_t port) : port_(port) {}
  void send(const Bytes& d) { peer_.send(port_, d); }
  // The next datagram; empty when none came within 10 s (a broken lane fails, never hangs).
  Bytes receive() {
    auto r = peer_.receive();
    return r ? Bytes(r->begin(), r->end()) : Bytes{};
  }

 private:
  fixtures::UdpPeer peer_;
  std::uint16_t port_;
};

class LaneOverUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->pair(kToken);
    offer_ = reg_->issue(kToken, "conn-1");
    s_ = device_side::from_offer(offer_);
    lane_ = std::make_unique<RunningLane>(reg_, host_, "127.0.0.1:0");
    ASSERT_NE(lane_->port(), 0);
  }
  std::shared_ptr<transport_security::FastLaneRegistry> reg_ = std::make_shared<transport_security::FastLaneRegistry>();
  std::shared_ptr<fixtures::RecordingFastLaneHost> host_ = std::make_shared<fixtures::RecordingFastLaneHost>();
  transport_security::FastLaneOffer offer_;
  device_side::Session s_;
  std::unique_ptr<RunningLane> lane_;
};

TEST_F(LaneOverUdp, AcknowledgesInArrivalOrderAndSkipsWhatItDrops) {
  UdpClient client(lane_->port());
  const Bytes move = device_side::bqt3(s_, 2, 1, device_side::trackpad_record(1, 2, 1, 0));
  client.send(move);
  EXPECT_EQ(client.receive(), device_side::expected_ack(s_, 2, 1, false));

  // A replay, a 300-byte datagram (cut to 256 bytes) and a stranger's datagram get no reply:
  // the next acknowledgement is the one of the datagram sent after them.
  client.send(move);
  Bytes big = device_side::bqt3(s_, 2, 2, device_side::trackpad_record(1, 2, 1, 0));
  big.resize(300);
  client.send(big);
  client.send(Bytes(62, 0x42));
  client.send(device_side::bqt4(s_, 8, 3, device_side::gamepad_record(1, 0, 0, 0, 0, 0, 0)));
  EXPECT_EQ(client.receive(), device_side::expected_ack(s_, 8, 3, true));
  // The acknowledgement goes out before the hand-on; one more datagram acknowledged means
  // the one before it was handed on.
  client.send(device_side::bqt3(s_, 2, 4, device_side::trackpad_record(0, 0, 1, 0)));
  EXPECT_EQ(client.receive(), device_side::expected_ack(s_, 2, 4, false));

  auto d = host_->deliveries();
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0].what, "trackpad");
  EXPECT_EQ(d[1].what, "gamepad");
}

TEST_F(LaneOverUdp, UnpairedDeviceGetsNoAcknowledgementAndLosesItsSessions) {
  auto other_token = std::string(64, 'f');
  host_->pair(other_token);
  auto other = device_side::from_offer(reg_->issue(other_token, "conn-2"));
  host_->unpair(kToken);
  UdpClient client(lane_->port());
  client.send(device_side::bqt3(s_, 2, 1, device_side::trackpad_record(1, 1, 1, 0)));
  client.send(device_side::bqt3(other, 2, 1, device_side::trackpad_record(1, 1, 1, 0)));
  EXPECT_EQ(client.receive(), device_side::expected_ack(other, 2, 1, false));
  EXPECT_EQ(reg_->session_count(), 1u);
  host_->pair(kToken);
  client.send(device_side::bqt3(s_, 2, 2, device_side::trackpad_record(1, 1, 1, 0)));
  client.send(device_side::bqt3(other, 2, 2, device_side::trackpad_record(1, 1, 1, 0)));
  EXPECT_EQ(client.receive(), device_side::expected_ack(other, 2, 2, false));
}

TEST_F(LaneOverUdp, IndependentPythonClientAgreesByteForByte) {
  fixtures::TempDir tmp;
  auto offer_file = tmp.path() / "ready.json";
  std::ofstream(offer_file) << transport_security::transport_ready_message(offer_, "wss-pinned").dump();
  auto script = fixtures::test_source("transport_security/fast_lane_client.py");
  std::string command = "/usr/bin/python3 " + script.string() + " " + std::to_string(lane_->port()) + " " + offer_file.string() +
                        " " + std::to_string(offer_.port);

  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python client failed; its output:\n" << out;

  std::vector<json> expected;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto j = support::parse_json(line);
    ASSERT_TRUE(j) << line;
    expected.push_back(*j);
  }
  auto delivered = host_->deliveries();
  // The client's fence datagram may or may not have been handed on yet.
  ASSERT_GE(delivered.size(), expected.size());
  ASSERT_LE(delivered.size(), expected.size() + 1);
  ASSERT_GE(expected.size(), 10u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(delivered[i].token, kToken);
    EXPECT_EQ(delivered[i].message, expected[i]) << delivered[i].message.dump() << "\n" << expected[i].dump();
  }
}

TEST(LaneBind, ErrorsEndTheTask) {
  auto reg = std::make_shared<transport_security::FastLaneRegistry>();
  auto host = std::make_shared<fixtures::RecordingFastLaneHost>();
  RunningLane first(reg, host, "127.0.0.1:0");
  ASSERT_NE(first.port(), 0);
  {
    RunningLane taken(reg, host, "127.0.0.1:" + std::to_string(first.port()));
    EXPECT_EQ(taken.port(), 0);
    EXPECT_FALSE(taken.error().empty());
  }
  for (const char* bad : {"nonsense", "127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x", "300.1.1.1:5"}) {
    SCOPED_TRACE(bad);
    RunningLane lane(reg, host, bad);
    EXPECT_EQ(lane.port(), 0);
    EXPECT_NE(lane.error().find("invalid bind address"), std::string::npos);
  }
}

}  // namespace
