#include "cable_transport/android_watcher.h"

#include <array>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <utility>

#include "support/clock.h"
#include "support/log.h"

#ifndef ORBALUNE_AOA_URI
#define ORBALUNE_AOA_URI "https://orbalune.app"
#endif

namespace cable_transport {

namespace {

constexpr std::string_view kTag = "[orbalune-usb] ";

constexpr std::uint8_t kRequestTypeVendorIn = 0xC0;
constexpr std::uint8_t kRequestTypeVendorOut = 0x40;

constexpr std::array<std::string_view, 6> kIdentity = {
    "ZARN", "Orbalune", "Orbalune direct USB control", "1.0", ORBALUNE_AOA_URI, "orbalune-desktop",
};

}  // namespace

std::string_view aoa_identity_string(int index) {
  return index >= 0 && index < static_cast<int>(kIdentity.size()) ? kIdentity[static_cast<std::size_t>(index)]
                                                                   : std::string_view();
}

bool is_accessory_mode(const usb::DeviceDescriptor& d) {
  return d.vendor_id == kGoogleVendorId && (d.product_id & kAccessoryProductMask) == kAccessoryProductBase;
}

bool is_candidate_interface(const usb::AltSetting& s) {
  if (s.interface_class == 6) return true;
  return s.interface_class == 0xFF && (s.interface_subclass == 0x42 || s.interface_subclass == 0x40) &&
         s.interface_protocol == 1;
}

bool is_switch_candidate(usb::Device& device, const usb::DeviceDescriptor& d) {
  if (d.num_configurations == 0 || d.device_class == kHubClass || d.vendor_id == kAppleVendorId) return false;
  for (std::uint8_t index = 0; index < d.num_configurations; ++index) {
    auto config = device.config_descriptor(index);
    if (!config) continue;  // an unreadable configuration only skips itself
    for (const auto& iface : config->interfaces)
      for (const auto& alt : iface.alt_settings)
        if (is_candidate_interface(alt)) return true;
  }
  return false;
}

support::Result<bool> request_accessory_mode(usb::Device& device) {
  auto opened = device.open();
  if (!opened) return support::fail(usb::error_text(opened.error()));
  usb::DeviceHandle& handle = **opened;  // closed when `opened` goes out of scope

  std::array<std::uint8_t, 2> version{};
  const auto got = handle.control_transfer(kRequestTypeVendorIn, kAoaGetProtocol, 0, 0, version, kAoaControlTimeoutMs);
  if (got.status != usb::kSuccess) return support::fail("reading AOA protocol failed: " + usb::error_text(got.status));
  if (got.transferred < 2 || (version[0] | (version[1] << 8)) == 0) return false;

  for (int index = 0; index < static_cast<int>(kIdentity.size()); ++index) {
    const std::string_view text = kIdentity[static_cast<std::size_t>(index)];
    std::string with_nul(text);
    with_nul.push_back('\0');
    std::span<std::uint8_t> data(reinterpret_cast<std::uint8_t*>(with_nul.data()), with_nul.size());
    const auto sent = handle.control_transfer(kRequestTypeVendorOut, kAoaSendString, 0, static_cast<std::uint16_t>(index),
                                              data, kAoaControlTimeoutMs);
    if (sent.status != usb::kSuccess)
      return support::fail("sending AOA identity field " + std::to_string(index) + " failed: " + usb::error_text(sent.status));
  }

  const auto started = handle.control_transfer(kRequestTypeVendorOut, kAoaStart, 0, 0, {}, kAoaControlTimeoutMs);
  if (started.status != usb::kSuccess)
    return support::fail("starting AOA accessory mode failed: " + usb::error_text(started.status));
  return true;
}

bool AccessoryDevices::insert(const std::string& key) {
  std::lock_guard lock(mutex_);
  return keys_.insert(key).second;
}

void AccessoryDevices::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  keys_.erase(key);
}

bool AccessoryDevices::empty() const {
  std::lock_guard lock(mutex_);
  return keys_.empty();
}

bool AccessoryDevices::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

AndroidWatcher::AndroidWatcher(std::shared_ptr<usb::Backend> backend, AndroidWatcherHooks hooks)
    : backend_(std::move(backend)),
      hooks_(std::move(hooks)),
      accessory_devices_(std::make_shared<AccessoryDevices>()),
      hotplug_pending_(std::make_shared<std::atomic<bool>>(false)),
      callback_(hotplug_pending_) {
  if (backend_->has_hotplug()) {
    auto opened = backend_->open_hotplug([callback = callback_] { callback.device_arrived(); });
    if (opened.context) {
      hotplug_ = std::move(opened.context);
    } else if (opened.error != usb::kSuccess) {
      support::log_line(kTag, "Android USB hotplug unavailable: " + usb::error_text(opened.error));
    }
  }
  last_scan_ = support::steady_now() - kUrgentScanInterval;
}

support::Status AndroidWatcher::cycle() {
  const bool prioritized = hooks_.prioritized && hooks_.prioritized();
  const bool idle = accessory_devices_->empty();
  const std::size_t displays = hooks_.display_count ? hooks_.display_count() : 0;
  const bool hotplug = hotplug_pending_->exchange(false);
  const auto now = support::steady_now();
  const bool urgent = prioritized || hotplug || now - last_scan_ >= kUrgentScanInterval;
  if (!(idle || displays == 0 || urgent)) return support::ok();

  last_scan_ = now;
  const bool switching_allowed = !(hooks_.trackpad_hot && hooks_.trackpad_hot()) || urgent;
  auto list = backend_->device_list();
  if (!list) {
    if (hooks_.record_error) hooks_.record_error("USB device enumeration unavailable");
    return support::ok();
  }
  support::Status outcome = support::ok();
  for (auto& device : *list) {
    if (!outcome) break;  // the rest of the list is released with it
    outcome = handle_device(std::move(device), switching_allowed);
  }
  return outcome;
}

support::Status AndroidWatcher::handle_device(std::unique_ptr<usb::Device> device, bool switching_allowed) {
  auto descriptor = device->device_descriptor();
  if (!descriptor) return support::ok();
  std::string key = usb::device_key(*device);

  if (is_accessory_mode(*descriptor)) {
    recent_requests_.erase(key);
    if (!accessory_devices_->insert(key)) return support::ok();  // its session already runs
    if (!hooks_.launch || !hooks_.launch(std::move(device), key, accessory_devices_)) {
      return support::fail("failed to spawn thread");
    }
    return support::ok();
  }

  if (!switching_allowed || !is_switch_candidate(*device, *descriptor)) return support::ok();

  const auto now = support::steady_now();
  if (auto it = recent_requests_.find(key); it != recent_requests_.end() && now - it->second < kAccessoryRequestGuard)
    return support::ok();
  recent_requests_[key] = now;  // before opening: a failed attempt starts the guard as well

  auto sent = request_accessory_mode(*device);
  if (!sent) {
    if (hooks_.record_error) hooks_.record_error(sent.error());
    support::log_line(kTag, "Android accessory-mode request failed: " + sent.error());
  } else if (*sent) {
    support::log_line(kTag, "Android accessory-mode request sent");
  }
  return support::ok();
}

void AndroidWatcher::wait(std::stop_token stop) {
  const auto until = std::chrono::steady_clock::now() + kWatcherWait;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  };
  if (hotplug_) {
    // One wait for the whole time, so an idle watcher wakes once per wait; a stop request
    // interrupts it at once.
    std::stop_callback on_stop(stop, [hotplug = hotplug_.get()] { hotplug->interrupt(); });
    for (auto remaining = left(); remaining.count() > 0 && !stop.stop_requested(); remaining = left()) {
      const int rc = hotplug_->handle_events(remaining);
      if (rc != usb::kSuccess) {
        support::log_line(kTag, "Android USB hotplug event error: " + usb::error_text(rc));
        break;  // the plain sleep below
      }
      if (hotplug_pending_->load()) return;
    }
    if (left().count() <= 0 || stop.stop_requested()) return;
  }
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_until(lock, stop, until, [] { return false; });
}

void AndroidWatcher::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (auto s = cycle(); !s) {
      support::log_line(kTag, "Android USB watcher stopped: " + s.error());
      return;
    }
    wait(stop);
  }
}

void AccessoryModeWindow::request_accessory_mode() {
  {
    std::lock_guard lock(mutex_);
    until_ = support::steady_now() + kAndroidAoaPriorityWindow;
  }
  support::log_line(kTag, "Second Screen requested Android accessory mode");
}

void AccessoryModeWindow::set_display_count(std::function<std::size_t()> count) {
  auto shared = count ? std::make_shared<const std::function<std::size_t()>>(std::move(count)) : nullptr;
  std::lock_guard lock(mutex_);
  count_ = std::move(shared);
}

bool AccessoryModeWindow::prioritized() {
  std::lock_guard lock(mutex_);
  if (!until_) return false;
  if (support::steady_now() < *until_) return true;
  until_.reset();
  return false;
}

std::size_t AccessoryModeWindow::display_count() const {
  std::shared_ptr<const std::function<std::size_t()>> count;
  {
    std::lock_guard lock(mutex_);
    count = count_;
  }
  // Asked outside the lock: the count may take the display manager's.
  return count ? (*count)() : 0;
}

}  // namespace cable_transport
