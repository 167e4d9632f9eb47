// The iOS link end to end: the device loop against the fake multiplexing service (listing,
// time limits, Connect results, the program label, one task per device), and the bridge of a
// scripted phone to the real cable session (frames both ways, the reader's and writer's
// errors, which end is logged how).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "cable_transport/cable_diagnostics.h"
#include "cable_transport/ios_link.h"
#include "fixtures/common.h"
#include "fixtures/usbmux_fake.h"
#include "media_transport/media_transport.h"
#include "server/state.h"
#include "support/random.h"
#include "cable_transport/usb_link_doubles.h"
#include "server/run_context.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cable_transport::CableDiagnostics;
using fixtures::PhoneEnd;
using Bytes = std::vector<std::uint8_t>;
using usb_links::LinkFeatures;
using usb_links::pair_device;

std::string hello(const std::string& token) {
  return R"({"type":"client.hello","token":")" + token + R"(","deviceName":"Test iPhone"})";
}

using fixtures::ios_device;

Bytes length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// The iOS thread of the program in miniature: a single-threaded runtime on a thread of its own.
struct IosRig {
  IosRig() {
    cable_transport::reset_diagnostics_for_tests();
    features.attach(state);
  }
  ~IosRig() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  cable_transport::IosLinkOptions options() {
    cable_transport::IosLinkOptions o;
    o.timings = timings;
    return o;
  }
  server::RunContext run_context() {
    server::RunContext ctx = fixtures::run_context(state);
    ctx.executor = io.get_executor();
    return ctx;
  }
  void run() {
    thread = std::thread([this] { io.run(); });
  }
  void start_loop() {
    asio::co_spawn(io, cable_transport::run_ios_usbmux(run_context(), options()), asio::detached);
    run();
  }
  // One pass, waited for.
  void pass() {
    asio::io_context one;
    auto done = asio::co_spawn(one, cable_transport::ios_device_pass(run_context(), devices, options()), asio::use_future);
    one.run();
    done.get();
  }
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  fixtures::LogCapture log;
  fixtures::FakeUsbmuxService service;
  fixtures::ScopedEnv env{"USBMUXD_SOCKET_ADDRESS", service.address()};
  fixtures::TempConfigDir config;
  LinkFeatures features;
  server::CompanionState state = server::make_bare_state(support::new_token());
  cable_transport::IosLinkTimings timings;
  std::shared_ptr<cable_transport::IosDevices> devices = std::make_shared<cable_transport::IosDevices>();
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

// ---- The device loop ----

TEST(IosDeviceLoop, ServiceAbsentIsRecorded) {
  IosRig rig;
  fixtures::TempDir dir;
  const std::string path = (dir.path() / "missing").string();
  fixtures::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "UNIX:" + path);
  cable_transport::update_diagnostics([](CableDiagnostics& d) {
    d.ios_backend_available = true;
    d.ios_devices = 2;
  });
  rig.pass();
  const auto d = cable_transport::diagnostics();
  EXPECT_FALSE(d.ios_backend_available);
  EXPECT_EQ(d.ios_devices, 0u);
  EXPECT_EQ(d.ios_last_error, "Apple USB service unavailable at " + path + ": No such file or directory");
}

TEST(IosDeviceLoop, ListingOutcomesInTheDiagnostics) {
  IosRig rig;
  rig.service.set_list_refused(true);
  rig.pass();
  auto d = cable_transport::diagnostics();
  EXPECT_TRUE(d.ios_backend_available);
  EXPECT_EQ(d.ios_devices, 0u);
  EXPECT_EQ(d.ios_last_error, "the Apple USB service refused to list devices (result 1)");

  // Devices present: the count moves, the earlier error stays.
  rig.service.set_list_refused(false);
  auto phone = ios_device(3, "UDID-A");
  phone.phone = [](PhoneEnd& p) { (void)p.wait_closed(30s); };
  rig.service.set_devices({phone, ios_device(4, "UDID-WIFI", "Network")});
  rig.run();  // device tasks are spawned on the rig's runtime by passes run there
  auto pass_on_io = [&] {
    std::promise<void> done;
    asio::co_spawn(rig.io, cable_transport::ios_device_pass(rig.run_context(), rig.devices, rig.options()),
                   [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  };
  pass_on_io();
  d = cable_transport::diagnostics();
  EXPECT_EQ(d.ios_devices, 1u) << "a device attached over the network does not count";
  EXPECT_EQ(d.ios_last_error, "the Apple USB service refused to list devices (result 1)");
  ASSERT_TRUE(rig.service.wait_requests("Connect", 1, 20s));
  const auto connects = rig.service.requests_of("Connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].device_id, 3u);
  EXPECT_EQ(connects[0].prog_name, "Orbalune-UDID-A");
  EXPECT_EQ(connects[0].port_number, 0x5310u);

  // A second pass while the device task runs starts no second task.
  pass_on_io();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.service.requests_of("Connect").size(), 1u);
  EXPECT_TRUE(rig.devices->contains("UDID-A"));

  // No devices: the error is cleared.
  rig.service.set_devices({});
  pass_on_io();
  d = cable_transport::diagnostics();
  EXPECT_EQ(d.ios_devices, 0u);
  EXPECT_FALSE(d.ios_last_error.has_value());
}

TEST(IosDeviceLoop, ListingTimesOutAfterThreeSeconds) {
  IosRig rig;
  cable_transport::update_diagnostics([](CableDiagnostics& d) {
    d.ios_backend_available = true;
    d.ios_devices = 1;
  });
  rig.service.set_devices({ios_device(1, "UDID-1")});
  rig.service.set_list_delay(60s);
  const auto start = std::chrono::steady_clock::now();
  rig.pass();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 30s) << "the pass gave up instead of waiting for the answer";
  const auto d = cable_transport::diagnostics();
  EXPECT_TRUE(d.ios_backend_available) << "unchanged by a listing time-out";
  EXPECT_EQ(d.ios_devices, 0u);
  EXPECT_EQ(d.ios_last_error, "Apple USB device check timed out; reconnect the device or restart the Apple USB service.");
  EXPECT_TRUE(rig.service.requests_of("Connect").empty());
}

TEST(IosDeviceLoop, RefusedConnectionIsLoggedStoredAndRetriedNextPass) {
  IosRig rig;
  rig.service.set_devices({ios_device(9, "UDID-9", "USB", 3)});
  rig.start_loop();
  ASSERT_TRUE(rig.wait_for([&] { return rig.log.contains("[orbalune-usb] iOS UDID-9: device refused connection"); }, 20s));
  EXPECT_EQ(cable_transport::diagnostics().ios_last_error, "device refused connection");
  // The task freed the UDID; the next pass (2 s later) tries again.
  ASSERT_TRUE(rig.service.wait_requests("Connect", 2, 15s));
}

TEST(IosDeviceLoop, ConnectionTimesOutAfterSixSeconds) {
  IosRig rig;
  rig.timings.pass_pause = 100ms;  // many passes while the connection waits
  auto slow = ios_device(5, "UDID-5");
  slow.connect_delay = 20s;
  rig.service.set_devices({slow});
  const auto start = std::chrono::steady_clock::now();
  rig.start_loop();
  ASSERT_TRUE(rig.service.wait_requests("ListDevices", 3, 20s));
  EXPECT_FALSE(rig.log.contains("Apple USB connection timed out")) << "the passes came well within the 6 s";
  EXPECT_EQ(rig.service.requests_of("Connect").size(), 1u) << "the loop's passes meanwhile started no second task";
  ASSERT_TRUE(rig.wait_for(
      [&] { return rig.log.contains("[orbalune-usb] iOS UDID-5: Apple USB connection timed out; unlock the device and open Orbalune."); },
      15s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 6s);
  EXPECT_EQ(cable_transport::diagnostics().ios_last_error, "Apple USB connection timed out; unlock the device and open Orbalune.");
}

// ---- A phone through the whole link ----

TEST(IosLink, PairedPhoneIsServedUntilItHangsUp) {
  IosRig rig;
  const std::string token = pair_device(rig.state);
  std::promise<std::vector<std::string>> seen;
  auto phone = ios_device(7, "00008110-AB");
  phone.phone = [&](PhoneEnd& p) {
    std::vector<std::string> got;
    p.send_text(hello(token));
    if (auto s = p.read_message("state.snapshot", 20s)) got.push_back("state.snapshot");
    if (auto k = p.read_message("transport.keepalive", 20s)) got.push_back(*k);
    p.send_text(R"({"type":"media.control","command":"play"})");
    // Wait until the desktop saw the message, then hang up.
    rig.features.wait_messages(2);
    seen.set_value(got);
    p.shutdown_write();
    (void)p.wait_closed(20s);
  };
  rig.service.set_devices({phone});
  rig.start_loop();
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<std::string>{"state.snapshot", R"({"type":"transport.keepalive"})"}));
  ASSERT_TRUE(rig.wait_for([&] { return rig.log.contains("[orbalune-usb] iOS 00008110-AB: unexpected end of file"); }, 20s));
  EXPECT_TRUE(rig.log.contains("[orbalune-usb] iOS cable transport opened: 00008110-AB"));
  EXPECT_TRUE(rig.log.contains("[orbalune-usb] ios authenticated cable session active"));
  EXPECT_EQ(rig.features.messages(), (std::vector<std::string>{"row client.hello " + token + " cable",
                                                               "row media.control " + token + " cable"}));
  EXPECT_EQ(cable_transport::diagnostics().ios_last_error, "unexpected end of file");
}

TEST(IosLink, SessionEndingFirstIsAnOrderlyDisconnect) {
  IosRig rig;
  auto phone = ios_device(8, "UDID-8");
  phone.phone = [](PhoneEnd& p) {
    p.send_text(R"({"type":"not.a.hello"})");  // the session ends without a word
    (void)p.wait_closed(10s);
  };
  rig.service.set_devices({phone});
  rig.start_loop();
  ASSERT_TRUE(rig.wait_for([&] { return rig.log.contains("[orbalune-usb] iOS cable disconnected: UDID-8"); }, 20s));
  EXPECT_FALSE(cable_transport::diagnostics().ios_last_error.has_value());
}

TEST(IosLink, SessionThatFallsBehindEndsTheLinkAndThePhoneReconnects) {
  IosRig rig;
  const std::string token = pair_device(rig.state);
  std::atomic<int> connections{0};
  // How the first connection ended, seen from the phone: 0 still open, 1 closed by the desktop,
  // 2 not closed within its time.
  std::atomic<int> first_end{0};
  auto phone = ios_device(11, "UDID-BURST");
  phone.phone = [&](PhoneEnd& p) {
    if (++connections > 1) {
      (void)p.wait_closed(30s);
      return;
    }
    if (!p.send_text(hello(token)) || !p.read_message("state.snapshot", 20s)) return;
    // Each text that is no JSON draws an error push, faster than the session takes them off
    // its push channel while it also reads the burst: it falls too far behind and ends. The
    // phone goes on sending and reads whatever comes back until the desktop closes the link.
    // The burst goes out in one write, so the session always has a text waiting however
    // slowly this machine runs the phone's thread.
    std::thread burst([&p] {
      const std::string_view text = "not json";
      Bytes frames;
      for (int i = 0; i < 15'000; ++i) {
        const Bytes prefix = length_prefix(static_cast<std::uint32_t>(text.size()));
        frames.insert(frames.end(), prefix.begin(), prefix.end());
        frames.insert(frames.end(), text.begin(), text.end());
      }
      (void)p.send_raw(frames);
    });
    const bool closed = p.wait_closed(60s);
    burst.join();
    first_end = closed ? 1 : 2;
  };
  rig.service.set_devices({phone});
  rig.start_loop();
  ASSERT_TRUE(rig.log.wait_contains("[orbalune-usb] ios authenticated cable session closed", 60s));
  ASSERT_TRUE(rig.log.wait_contains("[orbalune-usb] iOS cable disconnected: UDID-BURST", 20s))
      << "the session's end ends the link";
  // The phone's thread sees the close on its own time, after the desktop logged it.
  ASSERT_TRUE(rig.wait_for([&] { return first_end != 0; }, 70s));
  EXPECT_EQ(first_end, 1) << "the phone saw its connection close";
  ASSERT_TRUE(rig.wait_for([&] { return connections >= 2; }, 20s)) << "the next pass connects the device again";
  EXPECT_GE(rig.service.requests_of("Connect").size(), 2u);
  EXPECT_FALSE(rig.log.contains("[orbalune-usb] iOS UDID-BURST:")) << "an orderly end, not an error";
}

// ---- The bridge on a socket pair ----

// Runs the bridge over one end of a socket pair; the test plays the phone on the other end.
struct BridgeRig {
  BridgeRig() {
    cable_transport::reset_diagnostics_for_tests();
    asio::local::stream_protocol::socket desktop(io);
    asio::local::connect_pair(desktop, phone_socket);
    features.attach(state);
    token = pair_device(state);
    server::RunContext ctx = fixtures::run_context(state);
    ctx.executor = io.get_executor();
    outcome = asio::co_spawn(io, cable_transport::run_stream_bridge(std::move(desktop), ctx, "ios"), asio::use_future)
                  .share();
    thread = std::thread([this] { io.run(); });
    phone = std::make_unique<PhoneEnd>(phone_socket.release());
  }
  ~BridgeRig() {
    phone.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  support::Status result(std::chrono::seconds limit = 30s) {
    if (outcome.wait_for(limit) != std::future_status::ready) return support::fail("bridge did not end");
    return outcome.get();
  }
  void admit() {
    ASSERT_TRUE(phone->send_text(hello(token)));
    ASSERT_TRUE(phone->read_message("state.snapshot", 20s));
  }

  fixtures::LogCapture log;
  asio::io_context io{1};
  asio::local::stream_protocol::socket phone_socket{io};
  fixtures::TempConfigDir config;
  LinkFeatures features;
  server::CompanionState state = server::make_bare_state(support::new_token());
  std::string token;
  std::shared_future<support::Status> outcome;
  std::thread thread;
  std::unique_ptr<PhoneEnd> phone;
};


TEST(IosBridge, ReaderErrorsEndTheBridge) {
  struct Case {
    const char* name;
    std::function<void(PhoneEnd&)> act;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"length 0", [](PhoneEnd& p) { p.send_raw(length_prefix(0)); }, "invalid USB frame length"},
      {"length above the limit", [](PhoneEnd& p) { p.send_raw(length_prefix(12'582'913)); }, "invalid USB frame length"},
      {"ended between frames", [](PhoneEnd& p) { p.shutdown_write(); }, "unexpected end of file"},
      {"ended inside a prefix", [](PhoneEnd& p) { p.send_raw(Bytes{0, 0}); p.shutdown_write(); }, "unexpected end of file"},
      {"ended inside a payload", [](PhoneEnd& p) { p.send_raw(Bytes{0, 0, 0, 9, '{'}); p.shutdown_write(); },
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig;
    rig.admit();
    c.act(*rig.phone);
    auto r = rig.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(IosBridge, RevokedPhoneIsToldBeforeTheLinkEnds) {
  BridgeRig rig;
  rig.admit();
  ASSERT_TRUE(rig.state.revoked_tokens.send(rig.token));
  EXPECT_TRUE(rig.phone->read_message("device.revoked", 20s)) << "the last message is written before the socket closes";
  auto r = rig.result();
  EXPECT_TRUE(r) << "the session ended first: an orderly end";
}

TEST(IosBridge, LargestFrameIsDelivered) {
  BridgeRig rig;
  rig.admit();
  // A message of exactly the largest length: it reaches its row only when it arrived whole
  // (anything less is no JSON).
  std::string big = R"({"type":"media.control","pad":")";
  big += std::string(12'582'912 - big.size() - 2, ' ') + R"("})";
  ASSERT_EQ(big.size(), 12'582'912u);
  ASSERT_TRUE(rig.phone->send_text(big));
  ASSERT_TRUE(rig.phone->send_text(R"({"type":"device.heartbeat"})"));
  ASSERT_TRUE(rig.features.wait_messages(3, 60s));
  EXPECT_EQ(rig.features.messages(), (std::vector<std::string>{"row client.hello " + rig.token + " cable",
                                                               "row media.control " + rig.token + " cable",
                                                               "row device.heartbeat " + rig.token + " cable"}));
}

TEST(IosBridge, StalledPhoneEndsTheWriterWithinItsBudget) {
  BridgeRig rig;
  rig.admit();
  // The phone stops reading; the desktop keeps sending screen video until the socket is full.
  std::vector<std::uint8_t> picture(1 << 20, 0xAB);
  const auto start = std::chrono::steady_clock::now();
  std::thread pusher([&] {
    for (std::uint32_t i = 0; i < 40 && rig.outcome.wait_for(0s) != std::future_status::ready; ++i) {
      rig.state.broadcast_binary_to(rig.token, media_transport::MediaPacket::encode(
                                                   media_transport::MediaPacket::screen_video(false, i, 0, picture)));
      std::this_thread::sleep_for(50ms);
    }
  });
  auto r = rig.result(20s);
  pusher.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "USB write stalled; reconnecting");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
