// A thin seam over the libusb calls the Android side of the cable transport makes: the device
// list and descriptors, hotplug notification, vendor control transfers, kernel-driver detach,
// interface claim and release, and bulk transfers. The program uses the libusb implementation
// (libusb_backend()); tests script devices through tests/fixtures/usb_fake.h.
//
// Every call reports libusb's own status code (0 or a negative LIBUSB_ERROR_* value, the same
// numbers as libusb.h), so what a caller shows is libusb's text for that code (error_text()).
// libusb.h itself stays out of this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace cable_transport::usb {

// libusb's status codes.
inline constexpr int kSuccess = 0;
inline constexpr int kErrorIo = -1;
inline constexpr int kErrorInvalidParam = -2;
inline constexpr int kErrorAccess = -3;
inline constexpr int kErrorNoDevice = -4;
inline constexpr int kErrorNotFound = -5;
inline constexpr int kErrorBusy = -6;
inline constexpr int kErrorTimeout = -7;
inline constexpr int kErrorOverflow = -8;
inline constexpr int kErrorPipe = -9;
inline constexpr int kErrorInterrupted = -10;
inline constexpr int kErrorNoMem = -11;
inline constexpr int kErrorNotSupported = -12;
inline constexpr int kErrorOther = -99;

// libusb's English description of a status code ("Access denied (insufficient permissions)",
// "Operation timed out", ...); a code outside libusb's list reads "Other error".
std::string error_text(int code);

template <class T>
using UsbResult = std::expected<T, int>;  // the error is a libusb status code

struct DeviceDescriptor {
  std::uint8_t device_class = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t num_configurations = 0;
};

struct Endpoint {
  std::uint8_t address = 0;     // bit 7 set: IN (device to host)
  std::uint8_t attributes = 0;  // bits 0-1: transfer type, 2 = bulk
};

struct AltSetting {
  std::uint8_t interface_number = 0;
  std::uint8_t alternate_setting = 0;
  std::uint8_t interface_class = 0;
  std::uint8_t interface_subclass = 0;
  std::uint8_t interface_protocol = 0;
  std::vector<Endpoint> endpoints;
};

struct Interface {
  std::vector<AltSetting> alt_settings;
};

struct ConfigDescriptor {
  std::vector<Interface> interfaces;
};

// The outcome of a control or bulk transfer: libusb's status and the bytes moved. A transfer
// that timed out or was interrupted may still have moved some bytes.
struct Transfer {
  int status = kSuccess;
  std::size_t transferred = 0;
};

// An open device. Destroying it closes the device. A handle may be used from two threads at
// once on different endpoints (a reader and a writer), as libusb allows.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // `data` is read into for a device-to-host request (bit 7 of request_type), sent otherwise.
  virtual Transfer control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                    std::uint16_t index, std::span<std::uint8_t> data, unsigned timeout_ms) = 0;
  // 1 when a kernel driver is bound to the interface, 0 when none, or a negative status.
  virtual int kernel_driver_active(int interface_number) = 0;
  virtual int detach_kernel_driver(int interface_number) = 0;
  virtual int claim_interface(int interface_number) = 0;
  virtual int release_interface(int interface_number) = 0;
  // Reads into `data` for an IN endpoint (bit 7 of the address), writes it otherwise.
  virtual Transfer bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, unsigned timeout_ms) = 0;
};

// One reference to an attached device. Destroying it releases the reference.
class Device {
 public:
  virtual ~Device() = default;
  virtual UsbResult<DeviceDescriptor> device_descriptor() = 0;
  virtual std::uint8_t bus_number() = 0;
  virtual std::uint8_t device_address() = 0;
  virtual UsbResult<ConfigDescriptor> config_descriptor(std::uint8_t index) = 0;
  virtual UsbResult<std::unique_ptr<DeviceHandle>> open() = 0;
};

// A libusb context of its own on which a hotplug callback is registered.
class HotplugContext {
 public:
  virtual ~HotplugContext() = default;
  // Handles the context's pending events, waiting at most `timeout` for one; the callback runs
  // inside this call, on the calling thread. Returns a status.
  virtual int handle_events(std::chrono::milliseconds timeout) = 0;
  // Makes a handle_events under way return at once, or the next one when none is; safe from
  // any thread.
  virtual void interrupt() = 0;
};

// What asking for hotplug notification gave: a context, or nothing. `error` is the status of a
// failed registration (to be reported); a missing capability or a context that cannot be
// created leaves both empty (nothing to report).
struct HotplugOpen {
  std::unique_ptr<HotplugContext> context;
  int error = kSuccess;
};

// The calls made on libusb's default context, and the hotplug set-up.
class Backend {
 public:
  virtual ~Backend() = default;
  // One reference per attached device, in libusb's list order; the list itself is freed.
  virtual UsbResult<std::vector<std::unique_ptr<Device>>> device_list() = 0;
  // LIBUSB_CAP_HAS_HOTPLUG.
  virtual bool has_hotplug() = 0;
  // A new context with a callback for "device arrived" and "device left" of any vendor,
  // product and class, without enumerating devices already attached. `on_event` runs inside
  // HotplugContext::handle_events.
  virtual HotplugOpen open_hotplug(std::function<void()> on_event) = 0;
};

// The real libusb: a backend with a context of its own, initialised at its first listing (when
// that fails, device_list() reports the failure) and ended once the backend and every device
// listed through it are gone.
std::shared_ptr<Backend> libusb_backend();

// Device key of one attachment: bus number and device address in decimal joined by ":".
std::string device_key(Device& device);

}  // namespace cable_transport::usb
