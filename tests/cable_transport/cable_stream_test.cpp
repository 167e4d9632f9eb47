// Cable sessions over a real local stream: a Python phone (tests/cable_transport/cable_phone.py,
// run by /usr/bin/python3 as a child process) connects to a Unix socket, and the desktop side
// runs run_stream_link (reader, writer and the real cable session) on the accepted socket. The
// phone speaks frames the way a phone app does; each test checks what the phone saw and how the
// link ended. A scripted stream, which hands bytes over and takes them in pieces of set sizes,
// checks that frames come through whole however a stream splits them.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>

#include "cable_transport/cable_diagnostics.h"
#include "cable_transport/cable_stream.h"
#include "media_transport/media_transport.h"
#include "pairing/pairing.h"
#include "session_rig.h"
#include "server/run_context.h"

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

namespace {

// What the desktop wrote, as one byte string.
struct Wire {
  std::mutex mutex;
  Bytes bytes;

  void append(std::span<const std::uint8_t> b) {
    std::lock_guard lock(mutex);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  Bytes copy() {
    std::lock_guard lock(mutex);
    return bytes;
  }
};

// Ends the scripted phone's stream once everything it had to say was read; set on the link's
// strand.
struct HangUp {
  explicit HangUp(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool done = false;
};

// A stream of scripted pieces. The phone's bytes arrive in the given pieces: read_now hands out
// those marked "at once", read_some any; once all are read, read_some waits for the hang-up and
// reports the end. Each write_now takes the next count of `takes` (in turn) of what it is
// offered; write_frame takes the rest of a frame.
class ScriptedStream final : public cable_transport::CableStream {
 public:
  struct Piece {
    Bytes bytes;
    bool at_once = false;
  };

  ScriptedStream(std::deque<Piece> inbound, std::vector<std::size_t> takes, std::shared_ptr<Wire> wire,
                 std::shared_ptr<HangUp> hang_up)
      : inbound_(std::move(inbound)), takes_(std::move(takes)), wire_(std::move(wire)), hang_up_(std::move(hang_up)) {}

  std::optional<support::Result<std::size_t>> read_now(std::span<std::uint8_t> buffer) override {
    if (inbound_.empty() || !inbound_.front().at_once) return std::nullopt;
    return take(buffer);
  }

  asio::awaitable<support::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (!inbound_.empty()) co_return take(buffer);
    if (!hang_up_->done) {
      auto [ec] = co_await hang_up_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    co_return std::size_t{0};
  }

  support::Result<std::size_t> write_now(std::span<const std::span<const std::uint8_t>> parts) override {
    std::size_t room = takes_[calls_++ % takes_.size()], n = 0;
    for (const auto& part : parts) {
      const std::size_t take = std::min(room - n, part.size());
      wire_->append(part.first(take));
      n += take;
      if (n == room) break;
    }
    return n;
  }

  asio::awaitable<support::Status> write_frame(std::span<const std::uint8_t> header,
                                               std::span<const std::uint8_t> payload) override {
    wire_->append(header);
    wire_->append(payload);
    co_return support::ok();
  }

 private:
  std::size_t take(std::span<std::uint8_t> buffer) {
    Piece& p = inbound_.front();
    const std::size_t n = std::min(buffer.size(), p.bytes.size());
    std::copy_n(p.bytes.begin(), n, buffer.begin());
    p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (p.bytes.empty()) inbound_.pop_front();
    return n;
  }

  std::deque<Piece> inbound_;
  std::vector<std::size_t> takes_;
  std::size_t calls_ = 0;
  std::shared_ptr<Wire> wire_;
  std::shared_ptr<HangUp> hang_up_;
};

Bytes frame(const Bytes& payload) { return *cable_transport::encode_frame(payload); }

Bytes patterned(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

// The payloads of the frames in a byte stream, and whether it is whole frames, back to back,
// and nothing else.
struct Decoded {
  std::vector<Bytes> payloads;
  bool whole = false;
};
Decoded decode(const Bytes& wire) {
  Decoded out;
  cable_transport::FrameReader reader;
  std::span<const std::uint8_t> in(wire);
  for (;;) {
    auto next = reader.next(in);
    if (!next) return out;
    if (!*next) break;
    out.payloads.push_back(std::move(**next));
  }
  out.whole = !reader.mid_frame();
  return out;
}

std::vector<Bytes> media_payloads(const Decoded& d) {
  std::vector<Bytes> out;
  for (const auto& p : d.payloads)
    if (cable_transport::is_media_payload(p)) out.push_back(p);
  return out;
}

TEST_F(CableStreamTest, FramesArriveWholeHoweverTheStreamSplitsThem) {
  struct Case {
    const char* name;
    std::vector<std::size_t> inbound_pieces;  // sizes in turn; the last one repeats
    std::vector<bool> at_once;                // per piece, in turn
    std::vector<std::size_t> takes;           // bytes write_now takes per call, in turn
  };
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const std::vector<Case> cases = {
      {"nothing at once", {65'536}, {false}, {0}},
      {"everything at once", {65'536}, {true}, {kAll}},
      {"inside the length prefix", {1, 3, 2, 70'000}, {true, false, true}, {1, 2, 3}},
      {"the prefix alone", {4, 65'535, 7}, {true, true, false}, {4}},
      {"inside the payload", {5'000, 100'000, 1}, {false, true}, {5, 70'000, 0, kAll}},
      {"across frames", {65'536}, {true}, {30, 100, 131'000, 66'000, kAll}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime;
    fixtures::TempConfigDir config;
    auto state = server::make_bare_state(support::new_token());
    RigFeatures features;
    features.attach(state);
    const std::string token = pair_device(state, "ios");

    // The phone: its hello, then camera packets on both sides of a read's 64 KiB.
    std::vector<std::size_t> camera_sizes{1, 65'000, 65'536, 200'000, 3};
    Bytes in = frame(bytes(hello(token)));
    for (std::size_t i = 0; i < camera_sizes.size(); ++i) {
      const auto f = frame(media_transport::MediaPacket::encode(media_transport::MediaPacket::make(
          media_transport::kKindCameraVideo, 0, 0, static_cast<std::uint32_t>(i), 0, patterned(camera_sizes[i], 1))));
      in.insert(in.end(), f.begin(), f.end());
    }
    std::deque<ScriptedStream::Piece> pieces;
    for (std::size_t at = 0, k = 0; at < in.size(); ++k) {
      const std::size_t n = std::min(c.inbound_pieces[std::min(k, c.inbound_pieces.size() - 1)], in.size() - at);
      pieces.push_back({Bytes(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n)),
                        static_cast<bool>(c.at_once[k % c.at_once.size()])});
      at += n;
    }

    auto strand = asio::make_strand(runtime.io());
    auto wire = std::make_shared<Wire>();
    auto hang_up = std::make_shared<HangUp>(strand);
    auto link = asio::co_spawn(
        strand,
        cable_transport::run_stream_link(std::make_unique<ScriptedStream>(std::move(pieces), c.takes, wire, hang_up),
                                         fixtures::run_context(state), "ios"),
        asio::use_future);

    // Every camera packet reached its consumer, in order.
    ASSERT_TRUE(features.wait_calls("rig.media", camera_sizes.size()));
    std::vector<std::string> expected_in;
    for (std::size_t i = 0; i < camera_sizes.size(); ++i)
      expected_in.push_back("rig.media " + token + " kind=1 seq=" + std::to_string(i) +
                            " bytes=" + std::to_string(camera_sizes[i]) + " cable");
    EXPECT_EQ(features.calls_starting("rig.media"), expected_in);

    // Screen video to the phone, once the session listens to the phone's media route.
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    auto listening = [&] {
      auto routes = state.binary_routes->lock();
      auto it = routes->find(token);
      return it != routes->end() && it->second.receiver_count() > 0;
    };
    while (!listening() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(listening());
    std::vector<Bytes> sent;
    for (std::size_t size : {1, 40, 65'512, 65'536, 300'000}) {
      sent.push_back(media_transport::MediaPacket::encode(
          media_transport::MediaPacket::screen_video(false, static_cast<std::uint32_t>(sent.size()), 0, patterned(size, 9))));
      state.broadcast_binary_to(token, sent.back());
    }
    while (media_payloads(decode(wire->copy())).size() < sent.size() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);

    asio::post(strand, [hang_up] {
      hang_up->done = true;
      hang_up->timer.cancel();
    });
    ASSERT_EQ(link.wait_for(kEventually), std::future_status::ready);
    auto result = link.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unexpected end of file");

    // The phone read whole frames only: the screen video as it was sent, and texts.
    const Decoded out = decode(wire->copy());
    EXPECT_TRUE(out.whole);
    EXPECT_EQ(media_payloads(out), sent);
    for (const auto& p : out.payloads) {
      if (!cable_transport::is_media_payload(p)) {
        EXPECT_NE(type_of(text(p)), "") << text(p);
      }
    }
  }
}

}  // namespace
