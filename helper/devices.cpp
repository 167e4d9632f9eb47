#include "helper/devices.h"

#include "support/clock.h"

#ifndef ORBALUNE_APP_ID_PREFIX
#error "ORBALUNE_APP_ID_PREFIX must name the application identifier prefix"
#endif

namespace keelhid {
namespace {

constexpr std::uint32_t vendorID = 0x4251;
constexpr std::uint32_t mouseProductID = 2;
constexpr std::uint32_t keyboardProductID = 4;

template <std::size_t N>
std::vector<std::uint8_t> bytes(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

DeviceProperties common(Layer layer, std::vector<std::uint8_t> descriptor, std::uint32_t productID,
                        const char* product) {
  DeviceProperties p;
  p.layer = layer;
  p.descriptor = std::move(descriptor);
  p.vendorID = vendorID;
  p.productID = productID;
  p.transport = layer == Layer::VirtualDevice ? "virtual" : "Virtual";
  p.product = product;
  p.manufacturer = "Orbalune";
  return p;
}

std::string uniqueID(const char* suffix) { return std::string(ORBALUNE_APP_ID_PREFIX) + suffix; }

std::chrono::nanoseconds monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(support::steady_now().time_since_epoch());
}

}  // namespace

DeviceProperties mouseProperties(Layer layer) {
  DeviceProperties p = common(layer, bytes(mouseDescriptor), mouseProductID, "Orbalune Virtual Trackpad");
  if (layer == Layer::VirtualDevice) {
    p.serialNumber = "brisquell-corehid-trackpad";
    p.uniqueID = uniqueID(".virtual-trackpad");
    for (const char* key : {"HIDScrollResolution", "HIDScrollResolutionX", "HIDScrollResolutionY", "HIDScrollResolutionZ"})
      p.extraProperties.emplace_back(key, nativeTrackpadScrollResolution);
  } else {
    p.serialNumber = "orbalune-iohid-trackpad";
  }
  return p;
}

DeviceProperties keyboardProperties(Layer layer) {
  DeviceProperties p = common(layer, bytes(keyboardDescriptor), keyboardProductID, "Orbalune Virtual Keyboard");
  if (layer == Layer::VirtualDevice) {
    p.serialNumber = "orbalune-corehid-keyboard";
    p.uniqueID = uniqueID(".virtual-keyboard");
  } else {
    p.serialNumber = "orbalune-iohid-keyboard";
  }
  return p;
}

DeviceProperties gamepadProperties(Layer layer) {
  DeviceProperties p = common(layer, bytes(gamepadDescriptor), gamepadProductID, "Orbalune Virtual Controller");
  p.vendorID = gamepadVendorID;
  p.locationID = gamepadLocationID;
  if (layer == Layer::VirtualDevice) {
    p.serialNumber = "orbalune-corehid-controller";
    p.uniqueID = uniqueID(".virtual-controller");
  } else {
    p.serialNumber = "orbalune-iohid-controller";
  }
  return p;
}

support::Result<std::vector<std::uint8_t>> Delegate::getReport(ReportType, std::uint8_t, std::size_t) {
  return std::vector<std::uint8_t>{};
}

support::Status Delegate::setReport(ReportType, std::uint8_t, std::span<const std::uint8_t>) { return support::ok(); }

support::Status dispatchReport(HidDevice& device, std::span<const std::uint8_t> report) {
  return device.dispatch(report, monotonicNow());
}

support::Status dispatchLegacyReport(std::span<const std::uint8_t> report, HidDevice& device) {
  return device.dispatch(report, monotonicNow());
}

// --- virtual device service -------------------------------------------------------------

support::Result<std::unique_ptr<VirtualMouse>> VirtualMouse::create(HidDeviceSink& sink) {
  std::unique_ptr<VirtualMouse> m(new VirtualMouse());
  m->delegate_ = std::make_shared<Delegate>();
  auto device = sink.create(mouseProperties(Layer::VirtualDevice));
  if (!device) return support::fail(device.error());
  m->device_ = std::move(*device);
  return m;
}

void VirtualMouse::activate() { device_->activate(delegate_); }

ReportSender VirtualMouse::sender() {
  return [this](std::span<const std::uint8_t> r) { return dispatchReport(*device_, r); };
}

support::Status VirtualMouse::move(double dx, double dy) { return keelhid::move(pointer_, dx, dy, sender()); }
support::Status VirtualMouse::scroll(double dx, double dy) { return keelhid::scroll(pointer_, dx, dy, 1, sender()); }
support::Status VirtualMouse::click(const std::optional<std::string>& button) {
  return keelhid::click(pointer_, button, sender());
}
support::Status VirtualMouse::setButton(const std::optional<std::string>& button, bool active) {
  return keelhid::setButton(pointer_, button, active, sender());
}

support::Status VirtualMouse::handle(const HelperCommand& c) {
  if (c.type == "move") return move(c.dx.value_or(0), c.dy.value_or(0));
  if (c.type == "scroll") return scroll(c.dx.value_or(0), c.dy.value_or(0));
  if (c.type == "click") return click(c.button);
  if (c.type == "button") return setButton(c.button, c.active.value_or(false));
  return support::ok();
}

support::Result<std::unique_ptr<VirtualKeyboard>> VirtualKeyboard::create(HidDeviceSink& sink) {
  std::unique_ptr<VirtualKeyboard> k(new VirtualKeyboard());
  k->delegate_ = std::make_shared<Delegate>();
  auto device = sink.create(keyboardProperties(Layer::VirtualDevice));
  if (!device) return support::fail(device.error());
  k->device_ = std::move(*device);
  return k;
}

void VirtualKeyboard::activate() { device_->activate(delegate_); }

support::Status VirtualKeyboard::handle(const HelperCommand& c) {
  if (c.type == "keyboard") return dispatchReport(*device_, keyboardReport(c));
  if (c.type == "consumer") return dispatchReport(*device_, consumerReport(c));
  return support::ok();
}

support::Result<std::unique_ptr<VirtualGamepad>> VirtualGamepad::create(HidDeviceSink& sink) {
  std::unique_ptr<VirtualGamepad> g(new VirtualGamepad());
  g->delegate_ = std::make_shared<Delegate>();
  auto device = sink.create(gamepadProperties(Layer::VirtualDevice));
  if (!device) return support::fail(device.error());
  g->device_ = std::move(*device);
  return g;
}

void VirtualGamepad::activate() { device_->activate(delegate_); }

support::Status VirtualGamepad::handle(const HelperCommand& c) {
  if (c.type == "gamepad") return dispatchReport(*device_, gamepadReport(c));
  return support::ok();
}

// --- user-space device ------------------------------------------------------------------

support::Result<std::unique_ptr<LegacyVirtualMouse>> LegacyVirtualMouse::create(HidDeviceSink& sink) {
  auto device = sink.create(mouseProperties(Layer::UserSpaceDevice));
  if (!device) return support::fail(device.error());
  std::unique_ptr<LegacyVirtualMouse> m(new LegacyVirtualMouse());
  m->device_ = std::move(*device);
  return m;
}

support::Status LegacyVirtualMouse::handle(const HelperCommand& c) {
  ReportSender send = [this](std::span<const std::uint8_t> r) { return dispatchLegacyReport(r, *device_); };
  if (c.type == "move") return keelhid::move(pointer_, c.dx.value_or(0), c.dy.value_or(0), send);
  if (c.type == "scroll")
    return keelhid::scroll(pointer_, c.dx.value_or(0), c.dy.value_or(0), scrollDivisor, send);
  if (c.type == "click") return keelhid::click(pointer_, c.button, send);
  if (c.type == "button") return keelhid::setButton(pointer_, c.button, c.active.value_or(false), send);
  return support::ok();
}

support::Result<std::unique_ptr<LegacyVirtualKeyboard>> LegacyVirtualKeyboard::create(HidDeviceSink& sink) {
  auto device = sink.create(keyboardProperties(Layer::UserSpaceDevice));
  if (!device) return support::fail(device.error());
  std::unique_ptr<LegacyVirtualKeyboard> k(new LegacyVirtualKeyboard());
  k->device_ = std::move(*device);
  return k;
}

support::Status LegacyVirtualKeyboard::handle(const HelperCommand& c) {
  if (c.type == "keyboard") return dispatchLegacyReport(keyboardReport(c), *device_);
  if (c.type == "consumer") return dispatchLegacyReport(consumerReport(c), *device_);
  return support::ok();
}

support::Result<std::unique_ptr<LegacyVirtualGamepad>> LegacyVirtualGamepad::create(HidDeviceSink& sink) {
  auto device = sink.create(gamepadProperties(Layer::UserSpaceDevice));
  if (!device) return support::fail(device.error());
  std::unique_ptr<LegacyVirtualGamepad> g(new LegacyVirtualGamepad());
  g->device_ = std::move(*device);
  return g;
}

support::Status LegacyVirtualGamepad::handle(const HelperCommand& c) {
  return dispatchLegacyReport(gamepadReport(c), *device_);
}

}  // namespace keelhid
