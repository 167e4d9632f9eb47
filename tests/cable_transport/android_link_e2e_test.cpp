// An Android phone in accessory mode end to end: the watcher finds it, starts its session
// thread, the link claims the interface and carries frames to and from the real cable session
// on a multi-threaded runtime, and unplugging the phone ends everything and frees its key.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "cable_transport/android_accessory.h"
#include "cable_transport/android_session.h"
#include "cable_transport/android_watcher.h"
#include "cable_transport/cable_diagnostics.h"
#include "cable_transport/cable_frame.h"
#include "fixtures/common.h"
#include "fixtures/usb_fake.h"
#include "support/json.h"
#include "cable_transport/usb_link_doubles.h"
#include "server/run_context.h"

namespace {

namespace asio = boost::asio;
namespace usb = cable_transport::usb;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The texts the desktop wrote to the phone so far, frame by frame.
std::vector<std::string> frames_written(const fixtures::FakeUsbDevice& phone) {
  const Bytes bytes = phone.written();
  cable_transport::FrameReader reader;
  std::span<const std::uint8_t> in(bytes);
  std::vector<std::string> out;
  for (;;) {
    auto frame = reader.next(in);
    if (!frame || !*frame) break;
    out.emplace_back((*frame)->begin(), (*frame)->end());
  }
  return out;
}

std::string type_of(const std::string& text) {
  auto value = support::parse_json(text);
  return value && value->is_object() && value->contains("type") ? (*value)["type"].get<std::string>() : "";
}

using fixtures::eventually;

// The server's runtime (two threads), a paired Android token and a watcher over one phone in
// accessory mode, whose sessions are tracked by `links`.
struct AccessoryRig {
  explicit AccessoryRig(std::uint8_t address) : phone(fixtures::make_accessory(1, address)) {
    cable_transport::reset_diagnostics_for_tests();
    for (int i = 0; i < 2; ++i) runtime.emplace_back([this] { io.run(); });
    backend->set_devices({phone});
    features.attach(state);
    server::RunContext ctx = fixtures::run_context(state);
    ctx.executor = io.get_executor();
    cable_transport::AndroidWatcherHooks hooks;
    hooks.record_error = [](const std::string& e) { cable_transport::record_android_error(e); };
    hooks.launch = cable_transport::accessory_thread_launcher(
        threads, cable_transport::AccessoryLinks::track(links,
                                               cable_transport::android_session_starter(ctx, io.get_executor())),
        [](const std::string& e) { cable_transport::record_android_error(e); });
    watcher = std::make_unique<cable_transport::AndroidWatcher>(backend, hooks);
  }
  ~AccessoryRig() {
    // The links end and their threads are joined before the runtime their sessions run on.
    (void)cable_transport::end_accessory_links(*links, *watcher->accessory_devices(), 20s);
    threads->join_all();
    work.reset();
    io.stop();
    for (auto& t : runtime) t.join();
  }

  fixtures::TempConfigDir config;
  usb_links::LinkFeatures features;
  server::CompanionState state = server::make_bare_state(support::new_token());
  const std::string token = usb_links::pair_device(state, "android");
  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> runtime;
  std::shared_ptr<fixtures::FakeUsbBackend> backend = std::make_shared<fixtures::FakeUsbBackend>();
  std::shared_ptr<fixtures::FakeUsbDevice> phone;
  std::shared_ptr<cable_transport::AccessoryLinks> links = std::make_shared<cable_transport::AccessoryLinks>();
  std::shared_ptr<cable_transport::AccessoryThreads> threads = std::make_shared<cable_transport::AccessoryThreads>();
  std::unique_ptr<cable_transport::AndroidWatcher> watcher;
};

TEST(AndroidEndToEnd, PhoneInAccessoryModeIsServedUntilUnplugged) {
  fixtures::LogCapture log;
  AccessoryRig rig(4);
  auto& phone = rig.phone;
  auto& watcher = *rig.watcher;
  auto& features = rig.features;
  const std::string& token = rig.token;
  ASSERT_TRUE(watcher.cycle());
  ASSERT_TRUE(watcher.accessory_devices()->contains("1:4"));

  // The phone says hello, split across two bulk reads.
  const std::string hello = R"({"type":"client.hello","token":")" + token + R"(","deviceName":"Pixel"})";
  Bytes stream;
  ASSERT_TRUE(cable_transport::append_frame(stream, Bytes(hello.begin(), hello.end())));
  phone->push_in_bytes(Bytes(stream.begin(), stream.begin() + 10));
  phone->push_in_bytes(Bytes(stream.begin() + 10, stream.end()));

  ASSERT_TRUE(eventually([&] { return frames_written(*phone).size() >= 3; }, 20s));
  const auto frames = frames_written(*phone);
  EXPECT_EQ(type_of(frames[0]), "state.snapshot");
  EXPECT_EQ(type_of(frames[1]), "transport.ready") << "an Android cable is offered the fast lane";
  EXPECT_EQ(frames[2], R"({"type":"transport.keepalive"})");
  EXPECT_EQ(cable_transport::diagnostics().android_active_connections, 1u);
  EXPECT_EQ(features.messages(), std::vector<std::string>{"row client.hello " + token + " cable"});

  // A message from the phone reaches the dispatcher.
  const std::string heartbeat = R"({"type":"device.heartbeat"})";
  Bytes more;
  ASSERT_TRUE(cable_transport::append_frame(more, Bytes(heartbeat.begin(), heartbeat.end())));
  phone->push_in_bytes(more);
  ASSERT_TRUE(features.wait_messages(2));
  EXPECT_EQ(features.messages()[1], "row device.heartbeat " + token + " cable");

  // Unplugged: the link ends with libusb's text, the session ends, the key is free again.
  phone->push_in(fixtures::InStep{usb::kErrorNoDevice, {}});
  const std::string expected =
      "reading Android USB input endpoint 0x81 failed: No such device (it may have been disconnected)";
  ASSERT_TRUE(eventually([&] { return !watcher.accessory_devices()->contains("1:4"); }, 20s));
  EXPECT_TRUE(log.contains("[orbalune-usb] Android 1:4: " + expected));
  EXPECT_TRUE(eventually([&] { return cable_transport::diagnostics().android_active_connections == 0; }, 20s));
  EXPECT_EQ(cable_transport::diagnostics().android_last_error, expected);
  EXPECT_EQ(phone->released(), std::vector<int>{0});
  EXPECT_EQ(phone->open_handles(), 0);
  EXPECT_TRUE(eventually([&] { return phone->live_refs() == 0; }, 20s));
  rig.threads->join_all();
  EXPECT_EQ(rig.threads->count(), 0u);
}

TEST(AndroidEndToEnd, StoppingEndsALinkWhoseSessionIsStillServed) {
  AccessoryRig rig(6);
  auto& phone = rig.phone;
  auto& watcher = *rig.watcher;
  const std::string& token = rig.token;
  ASSERT_TRUE(watcher.cycle());

  const std::string hello = R"({"type":"client.hello","token":")" + token + R"(","deviceName":"Pixel"})";
  Bytes stream;
  ASSERT_TRUE(cable_transport::append_frame(stream, Bytes(hello.begin(), hello.end())));
  phone->push_in_bytes(stream);
  ASSERT_TRUE(eventually([&] { return cable_transport::diagnostics().android_active_connections == 1; }, 20s));

  // The phone stays plugged in and quiet; stopping ends its link all the same.
  EXPECT_TRUE(cable_transport::end_accessory_links(*rig.links, *watcher.accessory_devices(), 20s));
  EXPECT_TRUE(watcher.accessory_devices()->empty());
  rig.threads->join_all();  // the link's thread has ended: this returns
  EXPECT_EQ(phone->released(), std::vector<int>{0});
  EXPECT_EQ(phone->open_handles(), 0);
  EXPECT_TRUE(eventually([&] { return cable_transport::diagnostics().android_active_connections == 0; }, 20s));
}

}  // namespace
