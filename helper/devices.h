// The device objects of keelhid: one per mode on each layer. On the virtual device service
// (macOS 15.0 and later) VirtualMouse, VirtualKeyboard and VirtualGamepad own a device and the
// delegate that answers the system's report requests; on the user-space device layer (before)
// LegacyVirtualMouse, LegacyVirtualKeyboard and LegacyVirtualGamepad own a device and post
// reports only. Each applies one decoded command at a time; the first refused report ends the
// command with that error.
#pragma once

#include <memory>
#include <span>

#include "helper/command.h"
#include "helper/hid_device.h"
#include "helper/reports.h"

namespace keelhid {

enum class Mode { Pointer, Keyboard, Gamepad };

// The device's identity as each layer names it.
DeviceProperties mouse_properties(Layer layer);
DeviceProperties keyboard_properties(Layer layer);
DeviceProperties gamepad_properties(Layer layer);

// The delegate of a virtual-device-service device: set-report requests are accepted and
// ignored, get-report requests are answered with empty data. It reads and changes nothing.
class Delegate final : public ReportRequestHandler {
 public:
  support::Result<std::vector<std::uint8_t>> get_report(ReportType, std::uint8_t, std::size_t) override;
  support::Status set_report(ReportType, std::uint8_t, std::span<const std::uint8_t>) override;
};

// Sends one report with the monotonic instant read just before the call as its time stamp.
support::Status dispatch_report(HidDevice& device, std::span<const std::uint8_t> report);
// The same on the user-space device layer.
support::Status dispatch_legacy_report(std::span<const std::uint8_t> report, HidDevice& device);

// Something the command loop applies decoded commands to.
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  virtual support::Status handle(const HelperCommand& command) = 0;
};

class VirtualMouse final : public CommandTarget {
 public:
  static support::Result<std::unique_ptr<VirtualMouse>> create(HidDeviceSink& sink);
  void activate();
  support::Status handle(const HelperCommand& command) override;
  support::Status move(double dx, double dy);
  support::Status scroll(double dx, double dy);
  support::Status click(const std::optional<std::string>& button);
  support::Status set_button(const std::optional<std::string>& button, bool active);
  const PointerState& state() const { return pointer_; }

 private:
  VirtualMouse() = default;
  ReportSender sender();
  std::shared_ptr<Delegate> delegate_;
  std::unique_ptr<HidDevice> device_;
  PointerState pointer_;
};

class VirtualKeyboard final : public CommandTarget {
 public:
  static support::Result<std::unique_ptr<VirtualKeyboard>> create(HidDeviceSink& sink);
  void activate();
  support::Status handle(const HelperCommand& command) override;

 private:
  VirtualKeyboard() = default;
  std::shared_ptr<Delegate> delegate_;
  std::unique_ptr<HidDevice> device_;
};

class VirtualGamepad final : public CommandTarget {
 public:
  static support::Result<std::unique_ptr<VirtualGamepad>> create(HidDeviceSink& sink);
  void activate();
  support::Status handle(const HelperCommand& command) override;

 private:
  VirtualGamepad() = default;
  std::shared_ptr<Delegate> delegate_;
  std::unique_ptr<HidDevice> device_;
};

class LegacyVirtualMouse final : public CommandTarget {
 public:
  static support::Result<std::unique_ptr<LegacyVirtualMouse>> create(HidDeviceSink& sink);
  support::Status handle(const HelperCommand& command) override;
  const PointerState& state() const { return pointer_; }

  // Scroll values are divided by this before chunking: the user-space device scrolls in
  // coarser steps than the virtual device service.
  static constexpr double kScrollDivisor = 48;

 private:
  LegacyVirtualMouse() = default;
  std::unique_ptr<HidDevice> device_;
  PointerState pointer_;
};

class LegacyVirtualKeyboard final : public CommandTarget {
 public:
  static support::Result<std::unique_ptr<LegacyVirtualKeyboard>> create(HidDeviceSink& sink);
  support::Status handle(const HelperCommand& command) override;

 private:
  LegacyVirtualKeyboard() = default;
  std::unique_ptr<HidDevice> device_;
};

// Applies every command as controller state, whatever its "type".
class LegacyVirtualGamepad final : public CommandTarget {
 public:
  static support::Result<std::unique_ptr<LegacyVirtualGamepad>> create(HidDeviceSink& sink);
  support::Status handle(const HelperCommand& command) override;

 private:
  LegacyVirtualGamepad() = default;
  std::unique_ptr<HidDevice> device_;
};

}  // namespace keelhid
