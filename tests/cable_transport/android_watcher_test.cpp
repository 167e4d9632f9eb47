// The Android accessory watcher against scripted USB devices: which devices are switched or
// given a session, the AOA handshake on the wire, the 15-second guard, when a cycle scans at
// all, hotplug, and the errors that go to the log and the diagnostics.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "cable_transport/android_watcher.h"
#include "fixtures/common.h"
#include "fixtures/usb_fake.h"
#include "server/state.h"

namespace {

using namespace std::chrono_literals;
using cable_transport::AndroidWatcher;
using cable_transport::AndroidWatcherHooks;
using fixtures::FakeUsbBackend;
using fixtures::FakeUsbDevice;
namespace usb = cable_transport::usb;

struct Launched {
  std::string key;
  std::unique_ptr<usb::Device> device;
};

// A watcher over a fake backend whose hooks the test steers and records.
struct Rig {
  std::shared_ptr<FakeUsbBackend> backend = std::make_shared<FakeUsbBackend>();
  bool prioritized = false;
  bool trackpad_hot = false;
  std::size_t displays = 0;
  bool launch_ok = true;
  std::vector<std::string> errors;
  std::vector<Launched> launched;
  std::shared_ptr<cable_transport::AccessoryDevices> devices_seen_by_launch;

  std::unique_ptr<AndroidWatcher> make() {
    AndroidWatcherHooks hooks;
    hooks.prioritized = [this] { return prioritized; };
    hooks.trackpad_hot = [this] { return trackpad_hot; };
    hooks.display_count = [this] { return displays; };
    hooks.record_error = [this](const std::string& e) { errors.push_back(e); };
    hooks.launch = [this](std::unique_ptr<usb::Device> device, std::string key,
                          std::shared_ptr<cable_transport::AccessoryDevices> set) {
      if (!launch_ok) return false;
      devices_seen_by_launch = set;
      launched.push_back({std::move(key), std::move(device)});
      return true;
    };
    return std::make_unique<AndroidWatcher>(backend, std::move(hooks));
  }
};

std::string nul_terminated(std::string_view s) {
  std::string out(s);
  out.push_back('\0');
  return out;
}

TEST(AndroidHandshake, SendsGetProtocolSixIdentityStringsAndStart) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture log;
  Rig rig;
  auto phone = fixtures::make_phone(1, 7);
  rig.backend->set_devices({phone});
  auto watcher = rig.make();
  ASSERT_TRUE(watcher->cycle());

  const auto calls = phone->control_calls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].request_type, 0xC0);
  EXPECT_EQ(calls[0].request, 51);
  EXPECT_EQ(calls[0].index, 0);
  EXPECT_EQ(calls[0].data.size(), 2u);
  const std::vector<std::string> identity = {"ZARN", "Orbalune", "Orbalune direct USB control", "1.0",
                                             std::string(cable_transport::aoa_identity_string(4)), "orbalune-desktop"};
  EXPECT_FALSE(identity[4].empty());
  for (int i = 0; i < 6; ++i) {
    const auto& c = calls[static_cast<std::size_t>(1 + i)];
    EXPECT_EQ(c.request_type, 0x40);
    EXPECT_EQ(c.request, 52);
    EXPECT_EQ(c.index, i);
    const std::string expected = nul_terminated(identity[static_cast<std::size_t>(i)]);
    EXPECT_EQ(std::string(c.data.begin(), c.data.end()), expected) << "string " << i;
  }
  EXPECT_EQ(calls[2].data.size(), 9u);   // "Orbalune" and its NUL
  EXPECT_EQ(calls[3].data.size(), 28u);  // the description and its NUL
  EXPECT_EQ(calls[7].request_type, 0x40);
  EXPECT_EQ(calls[7].request, 53);
  EXPECT_TRUE(calls[7].data.empty());
  for (const auto& c : calls) {
    EXPECT_EQ(c.value, 0);
    EXPECT_EQ(c.timeout_ms, 1000u);
  }
  EXPECT_TRUE(log.contains("[orbalune-usb] Android accessory-mode request sent"));
  EXPECT_EQ(phone->open_handles(), 0) << "the device is closed after the handshake";
  EXPECT_EQ(phone->live_refs(), 0) << "the scan released its reference";
  EXPECT_TRUE(rig.errors.empty());
}

TEST(AndroidHandshake, FailuresAreLoggedAndRecordedWithLibusbText) {
  struct Case {
    const char* name;
    int open_error;
    int fail_request;  // 51, 52 or 53; 0 none
    int fail_index;    // for 52
    int status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"open", usb::kErrorAccess, 0, 0, 0, "Access denied (insufficient permissions)"},
      {"get protocol", 0, 51, 0, usb::kErrorPipe, "reading AOA protocol failed: Pipe error"},
      {"identity 3", 0, 52, 3, usb::kErrorTimeout, "sending AOA identity field 3 failed: Operation timed out"},
      {"start", 0, 53, 0, usb::kErrorNoDevice,
       "starting AOA accessory mode failed: No such device (it may have been disconnected)"},
      {"unknown code", 0, 51, 0, -42, "reading AOA protocol failed: Other error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ScopedManualClock clock;
    fixtures::LogCapture log;
    Rig rig;
    auto phone = fixtures::make_phone(2, 3);
    phone->open_error = c.open_error;
    phone->control = [c](const fixtures::ControlCall& call, std::span<std::uint8_t> data) -> usb::Transfer {
      if (call.request == c.fail_request && (c.fail_request != 52 || call.index == c.fail_index)) return {c.status, 0};
      if (call.request == 51) {
        data[0] = 1;
        data[1] = 0;
        return {usb::kSuccess, 2};
      }
      return {usb::kSuccess, data.size()};
    };
    rig.backend->set_devices({phone});
    auto watcher = rig.make();
    ASSERT_TRUE(watcher->cycle());
    EXPECT_TRUE(log.contains("[orbalune-usb] Android accessory-mode request failed: " + c.expected));
    ASSERT_EQ(rig.errors.size(), 1u);
    EXPECT_EQ(rig.errors[0], c.expected);
    EXPECT_EQ(phone->open_handles(), 0);
    if (c.fail_request == 52) {
      EXPECT_EQ(phone->control_calls().size(), 1u + c.fail_index + 1) << "stops at the first failure";
    }
  }
}

TEST(AndroidHandshake, DeviceWithoutAoaIsClosedSilentlyAndGuardedFor15Seconds) {
  for (bool short_answer : {false, true}) {
    SCOPED_TRACE(short_answer ? "one byte" : "version 0");
    fixtures::ScopedManualClock clock;
    fixtures::LogCapture log;
    Rig rig;
    auto phone = fixtures::make_phone(1, 4);
    phone->control = [short_answer](const fixtures::ControlCall&, std::span<std::uint8_t> data) -> usb::Transfer {
      data[0] = short_answer ? 2 : 0;
      data[1] = 0;
      return {usb::kSuccess, short_answer ? 1u : 2u};
    };
    rig.backend->set_devices({phone});
    auto watcher = rig.make();
    ASSERT_TRUE(watcher->cycle());
    EXPECT_EQ(phone->opens(), 1);
    EXPECT_EQ(phone->control_calls().size(), 1u);
    EXPECT_EQ(phone->open_handles(), 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(rig.errors.empty());

    // Every cycle scans while nothing runs; the guard keeps the attachment closed for 15 s.
    clock->advance(14'999ms);
    ASSERT_TRUE(watcher->cycle());
    EXPECT_EQ(phone->opens(), 1);
    clock->advance(1ms);
    ASSERT_TRUE(watcher->cycle());
    EXPECT_EQ(phone->opens(), 2);
  }
}

TEST(AndroidHandshake, FailedAttemptStartsTheGuardAndANewAttachmentIsNotGuarded) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture log;
  Rig rig;
  auto phone = fixtures::make_phone(1, 5);
  phone->open_error = usb::kErrorAccess;
  rig.backend->set_devices({phone});
  auto watcher = rig.make();
  ASSERT_TRUE(watcher->cycle());
  clock->advance(10s);
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(phone->opens(), 1);
  // The same phone re-attached under another address is another key.
  auto again = fixtures::make_phone(1, 6);
  rig.backend->set_devices({again});
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(again->opens(), 1);
}

TEST(AndroidCandidates, AccessoryProductIds) {
  struct Case {
    std::uint16_t vendor;
    std::uint16_t product;
    bool accessory;
  };
  for (const auto& c : std::vector<Case>{{0x18D1, 0x2D00, true},
                                         {0x18D1, 0x2D01, true},
                                         {0x18D1, 0x2D04, true},
                                         {0x18D1, 0x2D05, true},
                                         {0x18D1, 0x2D02, false},
                                         {0x18D1, 0x2D03, false},
                                         {0x18D1, 0x2D06, false},
                                         {0x18D1, 0x4EE7, false},
                                         {0x04E8, 0x2D01, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
    EXPECT_EQ(cable_transport::is_accessory_mode(usb::DeviceDescriptor{0, c.vendor, c.product, 1}), c.accessory);
  }
}

TEST(AndroidCandidates, OnlySuitableDevicesAreOpened) {
  auto with = [](usb::DeviceDescriptor d, std::vector<std::optional<usb::ConfigDescriptor>> configs) {
    auto dev = std::make_shared<FakeUsbDevice>();
    dev->descriptor = d;
    dev->configs = std::move(configs);
    return dev;
  };
  auto alt = [](std::uint8_t cls, std::uint8_t sub, std::uint8_t proto) {
    usb::AltSetting s;
    s.interface_class = cls;
    s.interface_subclass = sub;
    s.interface_protocol = proto;
    return s;
  };
  auto config_of = [](std::vector<usb::AltSetting> alts) {
    usb::ConfigDescriptor c;
    c.interfaces.push_back(usb::Interface{std::move(alts)});
    return c;
  };
  const usb::DeviceDescriptor phone{0, 0x04E8, 0x6860, 1};
  struct Case {
    const char* name;
    std::shared_ptr<FakeUsbDevice> device;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"still image", with(phone, {fixtures::still_image_config()}), true},
      {"adb 0x42/1", with(phone, {fixtures::adb_config()}), true},
      {"vendor 0x40/1", with(phone, {config_of({alt(0xFF, 0x40, 1)})}), true},
      {"vendor 0x42/0", with(phone, {config_of({alt(0xFF, 0x42, 0)})}), false},
      {"vendor 0xFF/0", with(phone, {config_of({alt(0xFF, 0xFF, 0)})}), false},
      {"storage only", with(phone, {fixtures::storage_config()}), false},
      {"second alternate setting", with(phone, {config_of({alt(8, 6, 0x50), alt(6, 1, 1)})}), true},
      {"unreadable first configuration", with(usb::DeviceDescriptor{0, 0x04E8, 0x6860, 2}, {std::nullopt, fixtures::still_image_config()}), true},
      {"no configuration", with(usb::DeviceDescriptor{0, 0x04E8, 0x6860, 0}, {fixtures::still_image_config()}), false},
      {"hub", with(usb::DeviceDescriptor{9, 0x04E8, 0x6860, 1}, {fixtures::still_image_config()}), false},
      {"apple", with(usb::DeviceDescriptor{0, 0x05AC, 0x12A8, 1}, {fixtures::still_image_config()}), false},
      {"google 0x2D02", with(usb::DeviceDescriptor{0, 0x18D1, 0x2D02, 1}, {fixtures::accessory_config()}), false},
      {"google 0x2D02 with still image", with(usb::DeviceDescriptor{0, 0x18D1, 0x2D02, 1}, {fixtures::still_image_config()}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ScopedManualClock clock;
    fixtures::LogCapture log;
    Rig rig;
    rig.backend->set_devices({c.device});
    auto watcher = rig.make();
    ASSERT_TRUE(watcher->cycle());
    EXPECT_EQ(c.device->opens(), c.opened ? 1 : 0);
    EXPECT_TRUE(rig.launched.empty());
    EXPECT_EQ(c.device->live_refs(), 0);
  }
}

TEST(AndroidCandidates, UnreadableDescriptorIsSkipped) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture log;
  Rig rig;
  auto broken = fixtures::make_phone(1, 2);
  broken->descriptor.reset();
  auto phone = fixtures::make_phone(1, 3);
  rig.backend->set_devices({broken, phone});
  auto watcher = rig.make();
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(broken->opens(), 0);
  EXPECT_EQ(broken->live_refs(), 0);
  EXPECT_EQ(phone->opens(), 1) << "the next device of the list is still handled";
  EXPECT_TRUE(log.contains("request sent"));
}

TEST(AndroidSessions, AccessoryDeviceGetsOneSessionPerAttachment) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture log;
  Rig rig;
  auto accessory = fixtures::make_accessory(3, 9);
  rig.backend->set_devices({accessory});
  auto watcher = rig.make();
  ASSERT_TRUE(watcher->cycle());
  ASSERT_EQ(rig.launched.size(), 1u);
  EXPECT_EQ(rig.launched[0].key, "3:9");
  EXPECT_EQ(accessory->opens(), 0) << "the watcher leaves opening to the session";
  EXPECT_EQ(accessory->live_refs(), 1) << "the scan's reference passed to the session";
  EXPECT_EQ(rig.devices_seen_by_launch, watcher->accessory_devices());
  EXPECT_TRUE(watcher->accessory_devices()->contains("3:9"));

  // Seen again while the session runs (an urgent scan forces the listing): no second session.
  rig.prioritized = true;
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 2);
  EXPECT_EQ(rig.launched.size(), 1u);
  EXPECT_EQ(accessory->live_refs(), 1);

  // The session ended and freed its key: the next scan starts a new one.
  watcher->accessory_devices()->erase("3:9");
  rig.launched.clear();
  ASSERT_TRUE(watcher->cycle());
  ASSERT_EQ(rig.launched.size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(AndroidSessions, FoundInAccessoryModeClearsTheGuardOfThatKey) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture log;
  Rig rig;
  // Same key first as a phone (asked to switch), then in accessory mode, then as a phone again
  // (for example after the user left accessory mode): the guard no longer holds it back.
  auto phone = fixtures::make_phone(1, 8);
  rig.backend->set_devices({phone});
  auto watcher = rig.make();
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(phone->opens(), 1);
  rig.backend->set_devices({fixtures::make_accessory(1, 8)});
  ASSERT_TRUE(watcher->cycle());
  ASSERT_EQ(rig.launched.size(), 1u);
  watcher->accessory_devices()->erase("1:8");
  rig.launched.clear();
  rig.backend->set_devices({phone});
  clock->advance(1s);
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(phone->opens(), 2);
}

TEST(AndroidSessions, ThreadThatCannotStartStopsTheWatcher) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture log;
  Rig rig;
  rig.launch_ok = false;
  auto accessory = fixtures::make_accessory(1, 1);
  auto phone = fixtures::make_phone(1, 2);
  rig.backend->set_devices({accessory, phone});
  auto watcher = rig.make();
  auto s = watcher->cycle();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "failed to spawn thread");
  EXPECT_EQ(phone->opens(), 0);
  EXPECT_EQ(accessory->live_refs(), 0);
  EXPECT_EQ(phone->live_refs(), 0);
}

TEST(AndroidScheduling, WhenACycleScansAndSwitches) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture log;
  Rig rig;
  auto phone = fixtures::make_phone(1, 2);
  phone->control = [](const fixtures::ControlCall&, std::span<std::uint8_t> data) -> usb::Transfer {
    std::fill(data.begin(), data.end(), 0);  // never speaks AOA: opened, closed, guarded
    return {usb::kSuccess, data.size()};
  };
  auto accessory = fixtures::make_accessory(1, 3);
  rig.backend->set_devices({accessory, phone});
  rig.trackpad_hot = true;
  rig.displays = 1;
  auto watcher = rig.make();

  // First cycle: scans and switches although the trackpad is hot.
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 1);
  EXPECT_EQ(phone->opens(), 1);
  ASSERT_EQ(rig.launched.size(), 1u);

  // A session and a second screen are live: no listing until something is urgent.
  clock->advance(20s);
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 1);

  // 30 s after the last scan: urgent, scans and may switch even with the trackpad hot.
  clock->advance(10s);
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 2);
  EXPECT_EQ(phone->opens(), 2);

  // The prioritised window makes every cycle urgent.
  clock->advance(2s);
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 2);
  rig.prioritized = true;
  clock->advance(15s);
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 3);
  EXPECT_EQ(phone->opens(), 3);
  rig.prioritized = false;

  // No second screen: every cycle scans, but a hot trackpad holds back switching.
  rig.displays = 0;
  clock->advance(16s);
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 4);
  EXPECT_EQ(phone->opens(), 3);
  rig.trackpad_hot = false;
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 5);
  EXPECT_EQ(phone->opens(), 4);

  // No session running: scans (idle) even with a second screen live.
  rig.displays = 1;
  watcher->accessory_devices()->erase("1:3");
  rig.backend->set_devices({});
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 6);
}

TEST(AndroidScheduling, EnumerationFailureIsRecordedNotLogged) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture log;
  Rig rig;
  rig.backend->list_error = usb::kErrorOther;
  auto watcher = rig.make();
  ASSERT_TRUE(watcher->cycle());
  ASSERT_EQ(rig.errors.size(), 1u);
  EXPECT_EQ(rig.errors[0], "USB device enumeration unavailable");
  EXPECT_TRUE(log.lines().empty());
}

TEST(AndroidHotplug, EventEndsTheWaitAndMakesTheNextScanUrgent) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture log;
  Rig rig;
  rig.backend->hotplug_capability = true;
  auto accessory = fixtures::make_accessory(1, 3);
  rig.backend->set_devices({accessory});
  rig.displays = 1;
  auto watcher = rig.make();
  ASSERT_TRUE(watcher->hotplug_registered());
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 1);
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 1);

  rig.backend->fire_hotplug();
  const auto start = std::chrono::steady_clock::now();
  watcher->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "an event ends the wait early";
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 2);
  ASSERT_TRUE(watcher->cycle());
  EXPECT_EQ(rig.backend->list_calls(), 2) << "the flag was reset by the scan it caused";
  EXPECT_TRUE(log.lines().empty());
}

TEST(AndroidHotplug, CallbackObjectOnlyMarksTheFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  cable_transport::AndroidUsbHotplug callback(flag);
  callback.device_left();
  EXPECT_TRUE(flag->load());
  flag->store(false);
  callback.device_arrived();
  EXPECT_TRUE(flag->load());
}

TEST(AndroidHotplug, UnavailableHotplugIsReportedOnlyWhenRegistrationFails) {
  {
    fixtures::LogCapture log;
    Rig rig;
    rig.backend->hotplug_capability = true;
    rig.backend->hotplug_register_error = usb::kErrorNotSupported;
    auto watcher = rig.make();
    EXPECT_FALSE(watcher->hotplug_registered());
    EXPECT_TRUE(log.contains(
        "[orbalune-usb] Android USB hotplug unavailable: Operation not supported or unimplemented on this platform"));
  }
  for (bool capability : {false, true}) {
    fixtures::LogCapture log;
    Rig rig;
    rig.backend->hotplug_capability = capability;
    rig.backend->hotplug_context_fails = true;
    auto watcher = rig.make();
    EXPECT_FALSE(watcher->hotplug_registered());
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(AndroidHotplug, EventErrorIsLoggedAndTheWatcherSleeps) {
  fixtures::LogCapture log;
  Rig rig;
  rig.backend->hotplug_capability = true;
  rig.backend->hotplug_events_error = usb::kErrorInterrupted;
  auto watcher = rig.make();
  const auto start = std::chrono::steady_clock::now();
  watcher->wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(log.contains("[orbalune-usb] Android USB hotplug event error: System call interrupted (perhaps due to signal)"));
}

TEST(AndroidWatcherStop, RunEndsWithinItsWaitOnceStopIsRequested) {
  for (bool hotplug : {false, true}) {
    SCOPED_TRACE(hotplug ? "hotplug" : "plain sleep");
    fixtures::LogCapture log;
    Rig rig;
    rig.backend->hotplug_capability = hotplug;
    auto watcher = rig.make();
    std::stop_source stop;
    auto ended = std::async(std::launch::async, [&] { watcher->run(stop.get_token()); });
    while (rig.backend->list_calls() == 0) std::this_thread::sleep_for(10ms);
    stop.request_stop();
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the watcher did not end";
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(AndroidPriorityWindow, OpensForNinetySecondsAndExtends) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture log;
  cable_transport::AccessoryModeWindow window;
  EXPECT_FALSE(window.prioritized());
  window.request_accessory_mode();
  EXPECT_TRUE(log.contains("[orbalune-usb] Second Screen requested Android accessory mode"));
  clock->advance(60s);
  EXPECT_TRUE(window.prioritized());
  window.request_accessory_mode();  // moves the deadline to now + 90 s
  clock->advance(89s);
  EXPECT_TRUE(window.prioritized());
  clock->advance(1s);
  EXPECT_FALSE(window.prioritized());
  clock->advance(-10s);
  EXPECT_FALSE(window.prioritized()) << "a passed deadline is cleared";
}

TEST(AndroidPriorityWindow, CountsTheDisplaysOfWhoeverRegistered) {
  cable_transport::AccessoryModeWindow window;
  EXPECT_EQ(window.display_count(), 0u) << "nobody registered";
  std::size_t displays = 2;
  window.set_display_count([&] { return displays; });
  EXPECT_EQ(window.display_count(), 2u);
  displays = 0;
  EXPECT_EQ(window.display_count(), 0u);
  window.set_display_count([] { return std::size_t{4}; });
  EXPECT_EQ(window.display_count(), 4u) << "a later count replaces the earlier";
  window.set_display_count({});
  EXPECT_EQ(window.display_count(), 0u) << "an empty count counts none";
}

}  // namespace
