// Cable sessions over a real local stream: a Python phone (tests/cable_transport/cable_phone.py,
// run by /usr/bin/python3 as a child process) connects to a Unix socket, and the desktop side
// runs run_stream_link (reader, writer and the real cable session) on the accepted socket. The
// phone speaks frames the way a phone app does; each test checks what the phone saw and how the
// link ended.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <future>

#include "cable_transport/cable_diagnostics.h"
#include "cable_transport/cable_stream.h"
#include "media_transport/media_transport.h"
#include "pairing/pairing.h"
#include "session_rig.h"

namespace {

using namespace cable_test;
using Local = asio::local::stream_protocol;

// The phone as a child process; its stdout is read line by line.
class PythonPhone {
 public:
  PythonPhone(const std::string& socket_path, const std::string& scenario, const std::string& arg) {
    const auto script = fixtures::test_source("cable_transport/cable_phone.py");
    // Every argument is made by the test (a temporary path, a scenario name, a hexadecimal
    // token or a number); none needs quoting beyond the single quotes.
    const std::string command =
        "/usr/bin/python3 '" + script.string() + "' '" + socket_path + "' " + scenario + " '" + arg + "'";
    pipe_ = ::popen(command.c_str(), "r");
  }
  ~PythonPhone() {
    if (pipe_) ::pclose(pipe_);
  }
  bool started() const { return pipe_ != nullptr; }

  // The next JSON line the phone printed; null when it printed nothing more.
  support::json line() {
    char buf[1 << 16];
    if (!pipe_ || !std::fgets(buf, sizeof buf, pipe_)) return nullptr;
    auto j = support::parse_json(buf);
    return j ? *j : support::json(buf);
  }

 private:
  FILE* pipe_ = nullptr;
};

class StreamRig {
 public:
  explicit StreamRig(std::string platform = "android", cable_transport::CableSessionTimings timings = fast_timings())
      : state(server::make_bare_state(support::new_token())),
        platform_(std::move(platform)),
        timings_(timings),
        path_((dir_.path() / "cable.sock").string()),
        acceptor_(runtime_.io(), Local::endpoint(path_)) {
    features.attach(state);
  }

  ~StreamRig() {
    if (link_.valid()) link_.wait_for(10s);
  }

  // Starts the phone with `scenario`, accepts its connection and runs the link on it.
  ::testing::AssertionResult start(const std::string& scenario, const std::string& arg = "") {
    phone_ = std::make_unique<PythonPhone>(path_, scenario, arg);
    if (!phone_->started()) return ::testing::AssertionFailure() << "python3 did not start";
    auto accepted = acceptor_.async_accept(asio::use_future);
    if (accepted.wait_for(10s) != std::future_status::ready) return ::testing::AssertionFailure() << "no phone connected";
    cable_transport::StreamLinkOptions options;
    options.session = {timings_};
    server::RunContext ctx = fixtures::run_context(state);
    ctx.executor = runtime_.io().get_executor();
    // The reader and the writer share the socket: one strand for the link.
    link_ = asio::co_spawn(asio::make_strand(runtime_.io()),
                           cable_transport::run_stream_link(cable_transport::make_cable_stream(accepted.get()), ctx,
                                                            platform_, std::move(options)),
                           asio::use_future);
    return ::testing::AssertionSuccess();
  }

  support::json phone_line() { return phone_->line(); }

  // How the link ended; nullopt while it still runs after `timeout`.
  std::optional<support::Status> link_result(std::chrono::milliseconds timeout = 10s) {
    if (link_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return link_.get();
  }

  fixtures::TempConfigDir config;
  RigFeatures features;
  server::CompanionState state;

 private:
  Runtime runtime_;
  std::string platform_;
  cable_transport::CableSessionTimings timings_;
  fixtures::TempDir dir_;
  std::string path_;
  Local::acceptor acceptor_;
  std::unique_ptr<PythonPhone> phone_;
  std::future<support::Status> link_;
};

class CableStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { cable_transport::reset_diagnostics_for_tests(); }
  void TearDown() override { cable_transport::reset_diagnostics_for_tests(); }
};

TEST_F(CableStreamTest, PairedPhoneGetsSnapshotOfferAssetsAndKeepAlives) {
  StreamRig rig("android", cable_transport::CableSessionTimings{});  // the program's own clock rules
  const std::string token = pair_device(rig.state);
  auto png = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 1, 0xFE});
  rig.state.lock_model()->assets["art-1"] = server::Asset{png, "image/png"};
  ASSERT_TRUE(rig.start("paired", token));

  EXPECT_EQ(rig.phone_line()["admission"],
            (support::json::array({"state.snapshot", "transport.ready", "transport.keepalive"})));
  EXPECT_EQ(rig.phone_line(), (support::json{{"asset", "art-1"}, {"contentType", "image/png"}, {"bytes", "89504e470001fe"}}));
  EXPECT_EQ(rig.phone_line()["missing"],
            (support::json{{"type", "asset.response"}, {"assetId", ""}, {"error", "not_found"}}));
  // Keep-alives follow a 2 s grid. A tick the runtime ran late (a loaded machine) only
  // lengthens the measured gap, so the check is that they come no faster than the grid allows
  // and keep coming.
  auto period = rig.phone_line()["keepalive_period"].get<double>();
  EXPECT_GT(period, 1.2);
  EXPECT_LT(period, 10.0);
  // The phone hung up: the reader's end-of-stream error is the link's outcome.
  auto result = rig.link_result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "unexpected end of file");
}

TEST_F(CableStreamTest, PhoneWithoutTokenIsPairedWhileAWindowIsOpen) {
  StreamRig rig("ios");
  server::start_pairing(rig.state, server::PairingNetwork{});
  ASSERT_TRUE(rig.start("autopair"));
  auto seen = rig.phone_line();
  EXPECT_EQ(seen["types"], (support::json::array({"usb.paired", "state.snapshot", "transport.keepalive"})))
      << "an iOS cable is never offered the fast lane";
  const std::string token = seen["paired"]["token"];
  auto model = rig.state.lock_model();
  ASSERT_TRUE(model->devices_by_token.contains(token));
  EXPECT_EQ(model->devices_by_token[token].platform, "ios");
  EXPECT_EQ(model->devices_by_token[token].name, "Py Phone");
}

TEST_F(CableStreamTest, RefusedHellosAreAnswered) {
  for (const std::string& token : {std::string(), support::new_token()}) {
    StreamRig rig;
    ASSERT_TRUE(rig.start("pairing_required", token));
    auto seen = rig.phone_line();
    EXPECT_EQ(seen["types"][0], token.empty() ? "usb.pairing_required" : "device.revoked");
    EXPECT_EQ(seen["types"][1], "transport.keepalive");
  }
}

TEST_F(CableStreamTest, FrameLengthsOutsideTheLimitsEndTheLink) {
  for (const char* length : {"0", "12582913"}) {
    StreamRig rig;
    ASSERT_TRUE(rig.start("bad_length", length));
    auto result = rig.link_result();
    ASSERT_TRUE(result) << length;
    ASSERT_FALSE(*result) << length;
    EXPECT_EQ(result->error(), "invalid USB frame length");
    EXPECT_EQ(rig.phone_line()["closed"], true) << "the phone sees the stream close";
  }
}

TEST_F(CableStreamTest, LargestFrameIsAccepted) {
  StreamRig rig;
  const std::string token = pair_device(rig.state);
  ASSERT_TRUE(rig.start("largest_frame", token));
  auto seen = rig.phone_line();
  EXPECT_EQ(seen["error"]["code"], "bad_message") << seen.dump();
}

TEST_F(CableStreamTest, RevokedPhoneLearnsWhyBeforeTheStreamCloses) {
  StreamRig rig("ios");
  const std::string token = pair_device(rig.state, "ios");
  ASSERT_TRUE(rig.start("revoked", token));
  ASSERT_EQ(rig.phone_line()["ready"], true);
  ASSERT_TRUE(rig.state.revoked_tokens.send(token));
  auto seen = rig.phone_line();
  EXPECT_EQ(seen["types"], support::json::array({"device.revoked"}));
  EXPECT_EQ(seen["closed"], true);
  auto result = rig.link_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << "the session ended first: an orderly end";
  EXPECT_EQ(cable_transport::diagnostics().ios_active_connections, 0u);
}

TEST_F(CableStreamTest, SilentHeartbeatPhoneIsClosed) {
  auto timings = fast_timings();
  timings.stale_after = 1s;
  StreamRig rig("ios", timings);
  const std::string token = pair_device(rig.state, "ios");
  ASSERT_TRUE(rig.start("silent", token));
  auto seen = rig.phone_line();
  EXPECT_EQ(seen["closed"], true);
  EXPECT_GE(seen["after"].get<double>(), 1.0);
  EXPECT_LT(seen["after"].get<double>(), 5.0);
}

TEST_F(CableStreamTest, MediaBothWays) {
  StreamRig rig;
  const std::string token = pair_device(rig.state);
  rig.features.set.displays->add_display(token);
  ASSERT_TRUE(rig.start("media", token));
  ASSERT_EQ(rig.phone_line()["sent"], true);
  ASSERT_TRUE(rig.features.wait_calls("display.touch", 1));
  EXPECT_EQ(rig.features.calls_starting("display.touch"),
            std::vector<std::string>{"display.touch " + token + " down 0.25 0.75 1.0 button=- seq=-"});
  rig.state.broadcast_binary_to(
      token, media_transport::MediaPacket::encode(media_transport::MediaPacket::cursor(
                 media_transport::kSubKindCursorPosition, 9, media_transport::now_micros(), bytes("pos"))));
  EXPECT_EQ(rig.phone_line()["media"], (support::json{{"kind", 5}, {"sequence", 9}, {"payload", "pos"}}));
}

}  // namespace

namespace {

// A phone end written in C++ on the other half of a socket pair.
void phone_write_frame(Local::socket& phone, std::string_view payload) {
  auto frame = cable_transport::encode_frame(bytes(payload));
  ASSERT_TRUE(frame);
  asio::write(phone, asio::buffer(*frame));
}

TEST_F(CableStreamTest, FrameNotWrittenWithinItsBudgetEndsTheLink) {
  Runtime runtime;
  fixtures::TempConfigDir config;
  auto state = server::make_bare_state(support::new_token());
  RigFeatures features;
  features.attach(state);
  const std::string token = pair_device(state);
  // 1.5 MiB of artwork: about 2 MiB as base64, far more than the socket buffers hold.
  auto big = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(3 << 19, 0x5A));
  state.lock_model()->assets["big"] = server::Asset{big, "image/png"};
  Local::socket desktop(runtime.io()), phone(runtime.io());
  asio::local::connect_pair(desktop, phone);
  cable_transport::StreamLinkOptions options;
  options.session = {fast_timings()};
  const auto start = std::chrono::steady_clock::now();
  auto link = asio::co_spawn(asio::make_strand(runtime.io()),
                             cable_transport::run_stream_link(cable_transport::make_cable_stream(std::move(desktop)),
                                                              fixtures::run_context(state),
                                                              "android", std::move(options)),
                             asio::use_future);
  phone_write_frame(phone, hello(token));
  phone_write_frame(phone, R"({"type":"asset.request","assetId":"big"})");
  // The phone reads nothing more.
  ASSERT_EQ(link.wait_for(10s), std::future_status::ready);
  auto result = link.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "USB write stalled; reconnecting");
  // 2000 ms plus 1 ms per 2,097 bytes of the frame.
  EXPECT_GE(std::chrono::steady_clock::now() - start, cable_transport::frame_write_budget(2 << 20) - 100ms);
}

}  // namespace
