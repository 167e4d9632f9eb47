#include "helper/devices.h"

#include "support/clock.h"

#ifndef ORBALUNE_APP_ID_PREFIX
#error "ORBALUNE_APP_ID_PREFIX must name the application identifier prefix"
#endif

namespace keelhid {
namespace {

constexpr std::uint32_t kVendorId = 0x4251;
constexpr std::uint32_t kMouseProductId = 2;
constexpr std::uint32_t kKeyboardProductId = 4;

template <std::size_t N>
std::vector<std::uint8_t> bytes(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

DeviceProperties common(Layer layer, std::vector<std::uint8_t> descriptor, std::uint32_t product_id,
                        const char* product) {
  DeviceProperties p;
  p.layer = layer;
  p.descriptor = std::move(descriptor);
  p.vendor_id = kVendorId;
  p.product_id = product_id;
  p.transport = layer == Layer::VirtualDevice ? "virtual" : "Virtual";
  p.product = product;
  p.manufacturer = "Orbalune";
  return p;
}

std::string unique_id(const char* suffix) { return std::string(ORBALUNE_APP_ID_PREFIX) + suffix; }

std::chrono::nanoseconds monotonic_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(support::steady_now().time_since_epoch());
}

}  // namespace

DeviceProperties mouse_properties(Layer layer) {
  DeviceProperties p = common(layer, bytes(kMouseDescriptor), kMouseProductId, "Orbalune Virtual Trackpad");
  if (layer == Layer::VirtualDevice) {
    p.serial_number = "brisquell-corehid-trackpad";
    p.unique_id = unique_id(".virtual-trackpad");
    for (const char* key : {"HIDScrollResolution", "HIDScrollResolutionX", "HIDScrollResolutionY", "HIDScrollResolutionZ"})
      p.extra_properties.emplace_back(key, kNativeTrackpadScrollResolution);
  } else {
    p.serial_number = "orbalune-iohid-trackpad";
  }
  return p;
}

DeviceProperties keyboard_properties(Layer layer) {
  DeviceProperties p = common(layer, bytes(kKeyboardDescriptor), kKeyboardProductId, "Orbalune Virtual Keyboard");
  if (layer == Layer::VirtualDevice) {
    p.serial_number = "orbalune-corehid-keyboard";
    p.unique_id = unique_id(".virtual-keyboard");
  } else {
    p.serial_number = "orbalune-iohid-keyboard";
  }
  return p;
}

DeviceProperties gamepad_properties(Layer layer) {
  DeviceProperties p = common(layer, bytes(kGamepadDescriptor), kGamepadProductId, "Orbalune Virtual Controller");
  p.vendor_id = kGamepadVendorId;
  p.location_id = kGamepadLocationId;
  if (layer == Layer::VirtualDevice) {
    p.serial_number = "orbalune-corehid-controller";
    p.unique_id = unique_id(".virtual-controller");
  } else {
    p.serial_number = "orbalune-iohid-controller";
  }
  return p;
}

support::Result<std::vector<std::uint8_t>> Delegate::get_report(ReportType, std::uint8_t, std::size_t) {
  return std::vector<std::uint8_t>{};
}

support::Status Delegate::set_report(ReportType, std::uint8_t, std::span<const std::uint8_t>) { return support::ok(); }

support::Status dispatch_report(HidDevice& device, std::span<const std::uint8_t> report) {
  return device.dispatch(report, monotonic_now());
}

support::Status dispatch_legacy_report(std::span<const std::uint8_t> report, HidDevice& device) {
  return device.dispatch(report, monotonic_now());
}

// --- virtual device service -------------------------------------------------------------

support::Result<std::unique_ptr<VirtualMouse>> VirtualMouse::create(HidDeviceSink& sink) {
  std::unique_ptr<VirtualMouse> m(new VirtualMouse());
  m->delegate_ = std::make_shared<Delegate>();
  auto device = sink.create(mouse_properties(Layer::VirtualDevice));
  if (!device) return support::fail(device.error());
  m->device_ = std::move(*device);
  return m;
}

void VirtualMouse::activate() { device_->activate(delegate_); }

ReportSender VirtualMouse::sender() {
  return [this](std::span<const std::uint8_t> r) { return dispatch_report(*device_, r); };
}

support::Status VirtualMouse::move(double dx, double dy) { return keelhid::move(pointer_, dx, dy, sender()); }
support::Status VirtualMouse::scroll(double dx, double dy) { return keelhid::scroll(pointer_, dx, dy, 1, sender()); }
support::Status VirtualMouse::click(const std::optional<std::string>& button) {
  return keelhid::click(pointer_, button, sender());
}
support::Status VirtualMouse::set_button(const std::optional<std::string>& button, bool active) {
  return keelhid::set_button(pointer_, button, active, sender());
}

support::Status VirtualMouse::handle(const HelperCommand& c) {
  if (c.type == "move") return move(c.dx.value_or(0), c.dy.value_or(0));
  if (c.type == "scroll") return scroll(c.dx.value_or(0), c.dy.value_or(0));
  if (c.type == "click") return click(c.button);
  if (c.type == "button") return set_button(c.button, c.active.value_or(false));
  return support::ok();
}

support::Result<std::unique_ptr<VirtualKeyboard>> VirtualKeyboard::create(HidDeviceSink& sink) {
  std::unique_ptr<VirtualKeyboard> k(new VirtualKeyboard());
  k->delegate_ = std::make_shared<Delegate>();
  auto device = sink.create(keyboard_properties(Layer::VirtualDevice));
  if (!device) return support::fail(device.error());
  k->device_ = std::move(*device);
  return k;
}

void VirtualKeyboard::activate() { device_->activate(delegate_); }

support::Status VirtualKeyboard::handle(const HelperCommand& c) {
  if (c.type == "keyboard") return dispatch_report(*device_, keyboard_report(c));
  if (c.type == "consumer") return dispatch_report(*device_, consumer_report(c));
  return support::ok();
}

support::Result<std::unique_ptr<VirtualGamepad>> VirtualGamepad::create(HidDeviceSink& sink) {
  std::unique_ptr<VirtualGamepad> g(new VirtualGamepad());
  g->delegate_ = std::make_shared<Delegate>();
  auto device = sink.create(gamepad_properties(Layer::VirtualDevice));
  if (!device) return support::fail(device.error());
  g->device_ = std::move(*device);
  return g;
}

void VirtualGamepad::activate() { device_->activate(delegate_); }

support::Status VirtualGamepad::handle(const HelperCommand& c) {
  if (c.type == "gamepad") return dispatch_report(*device_, gamepad_report(c));
  return support::ok();
}

// --- user-space device ------------------------------------------------------------------

support::Result<std::unique_ptr<LegacyVirtualMouse>> LegacyVirtualMouse::create(HidDeviceSink& sink) {
  auto device = sink.create(mouse_properties(Layer::UserSpaceDevice));
  if (!device) return support::fail(device.error());
  std::unique_ptr<LegacyVirtualMouse> m(new LegacyVirtualMouse());
  m->device_ = std::move(*device);
  return m;
}

support::Status LegacyVirtualMouse::handle(const HelperCommand& c) {
  ReportSender send = [this](std::span<const std::uint8_t> r) { return dispatch_legacy_report(r, *device_); };
  if (c.type == "move") return keelhid::move(pointer_, c.dx.value_or(0), c.dy.value_or(0), send);
  if (c.type == "scroll")
    return keelhid::scroll(pointer_, c.dx.value_or(0), c.dy.value_or(0), kScrollDivisor, send);
  if (c.type == "click") return keelhid::click(pointer_, c.button, send);
  if (c.type == "button") return keelhid::set_button(pointer_, c.button, c.active.value_or(false), send);
  return support::ok();
}

support::Result<std::unique_ptr<LegacyVirtualKeyboard>> LegacyVirtualKeyboard::create(HidDeviceSink& sink) {
  auto device = sink.create(keyboard_properties(Layer::UserSpaceDevice));
  if (!device) return support::fail(device.error());
  std::unique_ptr<LegacyVirtualKeyboard> k(new LegacyVirtualKeyboard());
  k->device_ = std::move(*device);
  return k;
}

support::Status LegacyVirtualKeyboard::handle(const HelperCommand& c) {
  if (c.type == "keyboard") return dispatch_legacy_report(keyboard_report(c), *device_);
  if (c.type == "consumer") return dispatch_legacy_report(consumer_report(c), *device_);
  return support::ok();
}

support::Result<std::unique_ptr<LegacyVirtualGamepad>> LegacyVirtualGamepad::create(HidDeviceSink& sink) {
  auto device = sink.create(gamepad_properties(Layer::UserSpaceDevice));
  if (!device) return support::fail(device.error());
  std::unique_ptr<LegacyVirtualGamepad> g(new LegacyVirtualGamepad());
  g->device_ = std::move(*device);
  return g;
}

support::Status LegacyVirtualGamepad::handle(const HelperCommand& c) {
  return dispatch_legacy_report(gamepad_report(c), *device_);
}

}  // namespace keelhid
