// The seam of usb_device.h on libusb-1.0.
#include <libusb.h>

#include <array>
#include <climits>
#include <mutex>
#include <utility>

#include "cable_transport/usb_device.h"

namespace cable_transport::usb {

std::string error_text(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_ACCESS:
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_OVERFLOW:
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_INTERRUPTED:
    case LIBUSB_ERROR_NO_MEM:
    case LIBUSB_ERROR_NOT_SUPPORTED:
    case LIBUSB_ERROR_OTHER:
      return libusb_strerror(code);
    default:
      return libusb_strerror(LIBUSB_ERROR_OTHER);
  }
}

std::string device_key(Device& device) {
  return std::to_string(device.bus_number()) + ":" + std::to_string(device.device_address());
}

namespace {

static_assert(kErrorIo == LIBUSB_ERROR_IO && kErrorAccess == LIBUSB_ERROR_ACCESS &&
              kErrorNoDevice == LIBUSB_ERROR_NO_DEVICE && kErrorTimeout == LIBUSB_ERROR_TIMEOUT &&
              kErrorInterrupted == LIBUSB_ERROR_INTERRUPTED && kErrorPipe == LIBUSB_ERROR_PIPE &&
              kErrorNotSupported == LIBUSB_ERROR_NOT_SUPPORTED && kErrorOther == LIBUSB_ERROR_OTHER);

int clamp_length(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// A libusb context of this backend's own; it ends (and with it libusb's event thread) when the
// backend and the last device and handle listed through it are gone.
struct Context {
  libusb_context* ctx = nullptr;
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (ctx) libusb_exit(ctx);
  }
};

class LibusbHandle final : public DeviceHandle {
 public:
  LibusbHandle(libusb_device_handle* h, std::shared_ptr<const Context> context) : h_(h), context_(std::move(context)) {}
  ~LibusbHandle() override { libusb_close(h_); }

  Transfer control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                            std::span<std::uint8_t> data, unsigned timeout_ms) override {
    const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF));
    const int rc = libusb_control_transfer(h_, request_type, request, value, index, data.data(), length, timeout_ms);
    if (rc < 0) return {rc, 0};
    return {kSuccess, static_cast<std::size_t>(rc)};
  }
  int kernel_driver_active(int interface_number) override { return libusb_kernel_driver_active(h_, interface_number); }
  int detach_kernel_driver(int interface_number) override { return libusb_detach_kernel_driver(h_, interface_number); }
  int claim_interface(int interface_number) override { return libusb_claim_interface(h_, interface_number); }
  int release_interface(int interface_number) override { return libusb_release_interface(h_, interface_number); }
  Transfer bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, unsigned timeout_ms) override {
    int transferred = 0;
    const int rc = libusb_bulk_transfer(h_, endpoint, data.data(), clamp_length(data.size()), &transferred, timeout_ms);
    return {rc, transferred > 0 ? static_cast<std::size_t>(transferred) : 0};
  }

 private:
  libusb_device_handle* h_;
  std::shared_ptr<const Context> context_;  // outlives h_
};

class LibusbDevice final : public Device {
 public:
  // Takes over one reference.
  LibusbDevice(libusb_device* d, std::shared_ptr<const Context> context) : d_(d), context_(std::move(context)) {}
  ~LibusbDevice() override { libusb_unref_device(d_); }

  UsbResult<DeviceDescriptor> device_descriptor() override {
    libusb_device_descriptor raw{};
    if (int rc = libusb_get_device_descriptor(d_, &raw); rc != 0) return std::unexpected(rc);
    return DeviceDescriptor{raw.bDeviceClass, raw.idVendor, raw.idProduct, raw.bNumConfigurations};
  }
  std::uint8_t bus_number() override { return libusb_get_bus_number(d_); }
  std::uint8_t device_address() override { return libusb_get_device_address(d_); }

  UsbResult<ConfigDescriptor> config_descriptor(std::uint8_t index) override {
    libusb_config_descriptor* raw = nullptr;
    if (int rc = libusb_get_config_descriptor(d_, index, &raw); rc != 0) return std::unexpected(rc);
    ConfigDescriptor out;
    out.interfaces.reserve(raw->bNumInterfaces);
    for (int i = 0; i < raw->bNumInterfaces; ++i) {
      const libusb_interface& iface = raw->interface[i];
      Interface copy;
      for (int a = 0; a < iface.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = iface.altsetting[a];
        AltSetting s;
        s.interface_number = alt.bInterfaceNumber;
        s.alternate_setting = alt.bAlternateSetting;
        s.interface_class = alt.bInterfaceClass;
        s.interface_subclass = alt.bInterfaceSubClass;
        s.interface_protocol = alt.bInterfaceProtocol;
        for (int e = 0; e < alt.bNumEndpoints; ++e)
          s.endpoints.push_back(Endpoint{alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
        copy.alt_settings.push_back(std::move(s));
      }
      out.interfaces.push_back(std::move(copy));
    }
    libusb_free_config_descriptor(raw);
    return out;
  }

  UsbResult<std::unique_ptr<DeviceHandle>> open() override {
    libusb_device_handle* h = nullptr;
    if (int rc = libusb_open(d_, &h); rc != 0) return std::unexpected(rc);
    return std::unique_ptr<DeviceHandle>(std::make_unique<LibusbHandle>(h, context_));
  }

 private:
  libusb_device* d_;
  std::shared_ptr<const Context> context_;  // outlives d_
};

class LibusbHotplug final : public HotplugContext {
 public:
  LibusbHotplug(libusb_context* ctx, std::function<void()> on_event) : ctx_(ctx), on_event_(std::move(on_event)) {}
  ~LibusbHotplug() override {
    if (registered_) libusb_hotplug_deregister_callback(ctx_, handle_);
    libusb_exit(ctx_);
  }

  int register_callback() {
    const int rc = libusb_hotplug_register_callback(
        ctx_, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &LibusbHotplug::callback, this, &handle_);
    registered_ = rc == LIBUSB_SUCCESS;
    return rc;
  }

  int handle_events(std::chrono::milliseconds timeout) override {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    return libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
  }

  void interrupt() override { libusb_interrupt_event_handler(ctx_); }

 private:
  // The device belongs to libusb for the duration of the callback; nothing is released here.
  static int LIBUSB_CALL callback(libusb_context*, libusb_device*, libusb_hotplug_event, void* user) {
    auto* self = static_cast<LibusbHotplug*>(user);
    if (self->on_event_) self->on_event_();
    return 0;  // stay registered
  }

  libusb_context* ctx_;
  std::function<void()> on_event_;
  libusb_hotplug_callback_handle handle_ = 0;
  bool registered_ = false;
};

class LibusbBackend final : public Backend {
 public:
  UsbResult<std::vector<std::unique_ptr<Device>>> device_list() override {
    auto context = listing_context();
    if (!context) return std::unexpected(context.error());
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list((*context)->ctx, &list);
    if (n < 0) return std::unexpected(static_cast<int>(n));
    std::vector<std::unique_ptr<Device>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) out.push_back(std::make_unique<LibusbDevice>(libusb_ref_device(list[i]), *context));
    libusb_free_device_list(list, 1);
    return out;
  }

  bool has_hotplug() override { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }

  HotplugOpen open_hotplug(std::function<void()> on_event) override {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return {};
    auto hotplug = std::make_unique<LibusbHotplug>(ctx, std::move(on_event));
    if (int rc = hotplug->register_callback(); rc != LIBUSB_SUCCESS) return {nullptr, rc};
    return {std::move(hotplug), kSuccess};
  }

 private:
  // The listing context is made at the first listing and kept by the backend and the devices
  // it listed; a failed start is retried at the next listing (a permission or a usbfs mount
  // may appear later).
  UsbResult<std::shared_ptr<const Context>> listing_context() {
    std::lock_guard lock(mutex_);
    if (context_) return context_;
    auto made = std::make_shared<Context>();
    if (int rc = libusb_init(&made->ctx); rc != 0) {
      made->ctx = nullptr;
      return std::unexpected(rc);
    }
    context_ = std::move(made);
    return context_;
  }

  std::mutex mutex_;
  std::shared_ptr<const Context> context_;
};

}  // namespace

std::shared_ptr<Backend> libusb_backend() { return std::make_shared<LibusbBackend>(); }

}  // namespace cable_transport::usb
