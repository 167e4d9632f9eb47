// The Android accessory watcher: the thread "Orbalune-Android-USB" that looks at the attached
// USB devices every 2 seconds (sooner after a hotplug event), starts an accessory session for
// every Android device already in Android Open Accessory mode, and asks other suitable
// devices to switch into that mode with the AOA identity handshake. It keeps quiet while the
// user is busy (trackpad in use, a second screen streaming over the cable) unless the scan is
// urgent: the first scan, one every 30 seconds, one after a hotplug event, and every scan of
// the 90-second window a phone opens when it wants its second screen over USB.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "cable_transport/cable_transport.h"
#include "cable_transport/usb_device.h"
#include "support/result.h"

namespace boost::asio {
class any_io_executor;
}
namespace server {
struct RunContext;
}

namespace cable_transport {

// USB facts of the Android Open Accessory protocol and of the devices never switched.
inline constexpr std::uint16_t kGoogleVendorId = 0x18D1;
inline constexpr std::uint16_t kAccessoryProductMask = 0xFFFA;  // 0x2D00, 0x2D01, 0x2D04, 0x2D05
inline constexpr std::uint16_t kAccessoryProductBase = 0x2D00;
inline constexpr std::uint16_t kAppleVendorId = 0x05AC;
inline constexpr std::uint8_t kHubClass = 9;

inline constexpr std::uint8_t kAoaGetProtocol = 51;
inline constexpr std::uint8_t kAoaSendString = 52;
inline constexpr std::uint8_t kAoaStart = 53;
inline constexpr unsigned kAoaControlTimeoutMs = 1000;

// The identity the desktop presents to a phone, by string index (0 to 5). The URI at index 4
// is a build setting (ORBALUNE_AOA_URI).
std::string_view aoa_identity_string(int index);

inline constexpr std::chrono::seconds kAndroidAoaPriorityWindow{90};
inline constexpr std::chrono::seconds kUrgentScanInterval{30};
inline constexpr std::chrono::seconds kAccessoryRequestGuard{15};
inline constexpr std::chrono::seconds kWatcherWait{2};

// A device in accessory mode: vendor 0x18D1 and a product id that is 0x2D00 with bits 0 and 2
// ignored.
bool is_accessory_mode(const usb::DeviceDescriptor& d);

// An interface setting that marks a phone worth switching: still image (class 6), or vendor
// class 0xFF with sub-class 0x42 or 0x40 and protocol 1.
bool is_candidate_interface(const usb::AltSetting& s);

// A device that may be asked to switch: at least one configuration, not a hub, not Apple, and
// some setting of some readable configuration is a candidate interface. Reads configuration
// descriptors only after the cheap tests pass.
bool is_switch_candidate(usb::Device& device, const usb::DeviceDescriptor& d);

// The AOA identity handshake: GET_PROTOCOL (51), the six identity strings (52) and START (53),
// each control transfer with value 0 and a time-out of 1000 ms. True when the request was sent;
// false when the device does not speak AOA (no 2-byte answer, or protocol version 0); the
// error text otherwise. The device is closed again in every case.
support::Result<bool> request_accessory_mode(usb::Device& device);

// The watcher's set of device keys that have a running accessory session (the "AOA device
// lock"). A key is in it from the start of its session thread until that thread ends.
class AccessoryDevices {
 public:
  // False when the key was already present.
  bool insert(const std::string& key);
  void erase(const std::string& key);
  bool empty() const;
  bool contains(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

// Starts the accessory session of one attachment on a thread of its own. The session takes
// over the device reference and removes `key` from `devices` when it ends. False when no
// thread could be started.
using AccessoryLauncher = std::function<bool(std::unique_ptr<usb::Device> device, std::string key,
                                             std::shared_ptr<AccessoryDevices> devices)>;

// What the watcher asks of the rest of the program.
struct AndroidWatcherHooks {
  std::function<bool()> prioritized;                      // the accessory-mode window is open
  std::function<bool()> trackpad_hot;                     // trackpad input seen within its window
  std::function<std::size_t()> display_count;             // live second-screen sessions
  std::function<void(const std::string&)> record_error;  // androidLastError
  AccessoryLauncher launch;
};

// The hotplug callback object: both of its events only mark that something changed. The
// device libusb hands to the callback stays libusb's; nothing is released here.
class AndroidUsbHotplug {
 public:
  explicit AndroidUsbHotplug(std::shared_ptr<std::atomic<bool>> pending) : pending_(std::move(pending)) {}
  void device_arrived() const { pending_->store(true); }
  void device_left() const { pending_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> pending_;
};

class AndroidWatcher {
 public:
  // The set-up: empty sets, hotplug registered when libusb offers it (a failed registration is
  // logged, a missing capability is not), and the last scan 30 seconds in the past so the first
  // cycle scans with switching allowed.
  AndroidWatcher(std::shared_ptr<usb::Backend> backend, AndroidWatcherHooks hooks);

  // One cycle without its wait: decides whether to scan, and scans. An error is the message
  // with which the watcher stops ("failed to spawn thread").
  support::Status cycle();
  // The pause between cycles: libusb's hotplug events for at most 2 seconds (ending early once
  // an event has been seen), or a plain 2-second sleep without hotplug (or after a failed event
  // call, which is logged). Ends early when `stop` is requested.
  void wait(std::stop_token stop = {});
  // cycle() and wait() until `stop` is requested, or until a cycle stops the watcher (logged).
  void run(std::stop_token stop = {});

  bool hotplug_registered() const { return hotplug_ != nullptr; }
  const std::shared_ptr<AccessoryDevices>& accessory_devices() const { return accessory_devices_; }
  // Marks a hotplug event, as the callback does.
  const AndroidUsbHotplug& hotplug_callback() const { return callback_; }

 private:
  support::Status handle_device(std::unique_ptr<usb::Device> device, bool switching_allowed);

  std::shared_ptr<usb::Backend> backend_;
  AndroidWatcherHooks hooks_;
  std::shared_ptr<AccessoryDevices> accessory_devices_;
  std::map<std::string, std::chrono::steady_clock::time_point> recent_requests_;
  std::shared_ptr<std::atomic<bool>> hotplug_pending_;
  AndroidUsbHotplug callback_;
  std::unique_ptr<usb::HotplugContext> hotplug_;
  std::chrono::steady_clock::time_point last_scan_;
};

// The accessory-mode window and the display count of one program (the cable transport's
// service). Any thread.
class AccessoryModeWindow final : public AndroidAccessoryRequests {
 public:
  void request_accessory_mode() override;
  void set_display_count(std::function<std::size_t()> count) override;

  // True while the window is open; a deadline that has passed is cleared.
  bool prioritized();
  // The registered count, 0 without one.
  std::size_t display_count() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> until_;
  std::shared_ptr<const std::function<std::size_t()>> count_;
};

// The watcher of the program: real libusb, the window's priority and display count, the
// state's trackpad, and accessory sessions whose cable sessions run on the run's executor.
// Returns when `stop` is requested, after ending the accessory links and joining their threads.
void run_android_aoa(const server::RunContext& ctx, std::shared_ptr<AccessoryModeWindow> window,
                     std::stop_token stop = {});

}  // namespace cable_transport
