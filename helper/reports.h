// The bytes keelhid presents: the three HID report descriptors, the input report layouts and
// the pure builders and pointer arithmetic that turn a command into reports. Nothing here
// talks to a device; the callers send what these functions produce, in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "helper/command.h"
#include "support/result.h"

namespace keelhid {

namespace hid_item {
// Short-item prefixes of the HID 1.11 report descriptor format (tag, type and size in one byte).
inline constexpr std::uint8_t UsagePage = 0x05, Usage = 0x09, Usage16 = 0x0A, UsageMinimum = 0x19,
                              UsageMaximum = 0x29, UsageMaximum16 = 0x2A, LogicalMinimum = 0x15,
                              LogicalMinimum16 = 0x16, LogicalMaximum = 0x25, LogicalMaximum16 = 0x26,
                              ReportSize = 0x75, ReportID = 0x85, ReportCount = 0x95, Input = 0x81,
                              Collection = 0xA1, EndCollection = 0xC0;
// Input item flags.
inline constexpr std::uint8_t DataArrayAbsolute = 0x00, DataVariableAbsolute = 0x02,
                              ConstantVariableAbsolute = 0x03, DataVariableRelative = 0x06;
// Collection kinds.
inline constexpr std::uint8_t Physical = 0x00, Application = 0x01;
}  // namespace hid_item

namespace detail {
template <std::size_t N>
struct DescriptorBytes {
  std::array<std::uint8_t, N> bytes{};
  std::size_t size = 0;
  constexpr DescriptorBytes& operator()(std::initializer_list<std::uint8_t> item) {
    for (std::uint8_t b : item) {
      if (size == N) throw "descriptor longer than declared";
      bytes[size++] = b;
    }
    return *this;
  }
  constexpr std::array<std::uint8_t, N> done() const {
    if (size != N) throw "descriptor shorter than declared";
    return bytes;
  }
};
}  // namespace detail

// Pointer: buttons 1-3, five bits of padding, X, Y and Wheel (-127..127, relative), then AC Pan
// on the Consumer page. No report ID.
constexpr std::array<std::uint8_t, 67> make_mouse_descriptor() {
  using namespace hid_item;
  detail::DescriptorBytes<67> d;
  d({UsagePage, 0x01})({Usage, 0x02})({Collection, Application})          // Generic Desktop, Mouse
      ({Usage, 0x01})({Collection, Physical})                              // Pointer
      ({UsagePage, 0x09})({UsageMinimum, 0x01})({UsageMaximum, 0x03})      // Buttons 1..3
      ({LogicalMinimum, 0x00})({LogicalMaximum, 0x01})({ReportCount, 0x03})({ReportSize, 0x01})
      ({Input, DataVariableAbsolute})
      ({ReportCount, 0x01})({ReportSize, 0x05})({Input, ConstantVariableAbsolute})  // padding
      ({UsagePage, 0x01})({Usage, 0x30})({Usage, 0x31})({Usage, 0x38})     // X, Y, Wheel
      ({LogicalMinimum, 0x81})({LogicalMaximum, 0x7F})({ReportSize, 0x08})({ReportCount, 0x03})
      ({Input, DataVariableRelative})
      ({UsagePage, 0x0C})({Usage16, 0x38, 0x02})                           // Consumer, AC Pan
      ({LogicalMinimum, 0x81})({LogicalMaximum, 0x7F})({ReportSize, 0x08})({ReportCount, 0x01})
      ({Input, DataVariableRelative})
      ({EndCollection})({EndCollection});
  return d.done();
}

// Keyboard (report ID 1: modifiers, reserved byte, six key usages) and consumer control
// (report ID 2: one 16-bit usage).
constexpr std::array<std::uint8_t, 72> make_keyboard_descriptor() {
  using namespace hid_item;
  detail::DescriptorBytes<72> d;
  d({UsagePage, 0x01})({Usage, 0x06})({Collection, Application})({ReportID, 0x01})
      ({UsagePage, 0x07})({UsageMinimum, 0xE0})({UsageMaximum, 0xE7})      // modifiers
      ({LogicalMinimum, 0x00})({LogicalMaximum, 0x01})({ReportSize, 0x01})({ReportCount, 0x08})
      ({Input, DataVariableAbsolute})
      ({ReportCount, 0x01})({ReportSize, 0x08})({Input, ConstantVariableAbsolute})  // reserved
      ({ReportCount, 0x06})({ReportSize, 0x08})({LogicalMinimum, 0x00})
      ({LogicalMaximum, 0xFF})  // one-byte form, as the device has always declared it
      ({UsagePage, 0x07})({UsageMinimum, 0x00})({UsageMaximum, 0xFF})({Input, DataArrayAbsolute})
      ({EndCollection})
      ({UsagePage, 0x0C})({Usage, 0x01})({Collection, Application})({ReportID, 0x02})
      ({LogicalMinimum, 0x00})({LogicalMaximum16, 0xFF, 0x03})
      ({UsageMinimum, 0x00})({UsageMaximum16, 0xFF, 0x03})
      ({ReportSize, 0x10})({ReportCount, 0x01})({Input, DataArrayAbsolute})
      ({EndCollection});
  return d.done();
}

// Game pad: 18 buttons, six bits of padding, X, Y, Z, Rx, Ry, Rz as signed 16-bit values
// (-32767..32767). No report ID.
constexpr std::array<std::uint8_t, 67> make_gamepad_descriptor() {
  using namespace hid_item;
  detail::DescriptorBytes<67> d;
  d({UsagePage, 0x01})({Usage, 0x05})({Collection, Application})
      ({UsagePage, 0x09})({UsageMinimum, 0x01})({UsageMaximum, 0x12})
      ({LogicalMinimum, 0x00})({LogicalMaximum, 0x01})({ReportSize, 0x01})({ReportCount, 0x12})
      ({Input, DataVariableAbsolute})
      ({ReportSize, 0x01})({ReportCount, 0x06})({Input, ConstantVariableAbsolute})
      ({UsagePage, 0x01})({Usage, 0x30})({Usage, 0x31})({Usage, 0x32})({Usage, 0x33})
      ({LogicalMinimum16, 0x01, 0x80})({LogicalMaximum16, 0xFF, 0x7F})({ReportSize, 0x10})({ReportCount, 0x04})
      ({Input, DataVariableAbsolute})
      ({Usage, 0x34})({Usage, 0x35})
      ({LogicalMinimum16, 0x01, 0x80})({LogicalMaximum16, 0xFF, 0x7F})({ReportSize, 0x10})({ReportCount, 0x02})
      ({Input, DataVariableAbsolute})
      ({EndCollection});
  return d.done();
}

inline constexpr std::array<std::uint8_t, 67> kMouseDescriptor = make_mouse_descriptor();
inline constexpr std::array<std::uint8_t, 72> kKeyboardDescriptor = make_keyboard_descriptor();
inline constexpr std::array<std::uint8_t, 67> kGamepadDescriptor = make_gamepad_descriptor();

inline constexpr std::uint32_t kGamepadVendorId = 0x4251;
inline constexpr std::uint32_t kGamepadProductId = 3;
inline constexpr std::uint64_t kGamepadLocationId = 0x4F4C4750;  // "OLGP"
inline constexpr std::int64_t kNativeTrackpadScrollResolution = 26214400;  // 400.0 in 16.16 fixed point

// Largest whole count a single "move" or "scroll" may carry on one axis (after adding the
// carried fraction). Larger values are refused instead of keeping the helper busy sending
// hundreds of thousands of reports.
inline constexpr std::int64_t kMaxCountsPerAxis = 1'000'000;

using PointerReport = std::array<std::uint8_t, 5>;
using KeyboardReport = std::array<std::uint8_t, 9>;
using ConsumerReport = std::array<std::uint8_t, 3>;
using GamepadReport = std::array<std::uint8_t, 15>;

struct Chunk {
  std::int8_t x = 0;
  std::int8_t y = 0;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Pointer state of one pointer device; all zero when the device is made.
struct PointerState {
  std::uint8_t button_mask = 0;  // bit 0 primary, bit 1 secondary
  double move_remainder_x = 0;
  double move_remainder_y = 0;
  double scroll_remainder_x = 0;
  double scroll_remainder_y = 0;
};

// Adds the carried remainders to (dx, dy), keeps the new fractions (truncated toward zero) in
// the remainders and splits the whole counts into chunks of at most 127 per axis.
// Refuses, changing nothing, a total that is not finite or whose whole count exceeds
// kMaxCountsPerAxis on an axis.
support::Result<std::vector<Chunk>> quantized_chunks(double dx, double dy, double& remainder_x, double& remainder_y);

// 0x02 for exactly "right", else 0x01 (also when absent).
std::uint8_t button_bit(const std::optional<std::string>& button);

PointerReport pointer_report(std::uint8_t mask, std::int8_t x, std::int8_t y, std::int8_t wheel, std::int8_t pan);

// Sends one report; the pointer operations stop at the first refusal and return it.
using ReportSender = std::function<support::Status(std::span<const std::uint8_t>)>;

// The pointer operations: each changes the state as the commands say (also when a report is
// refused: remainders and the mask are updated before sending and are not restored) and
// sends its reports in order.
support::Status move(PointerState& state, double dx, double dy, const ReportSender& send);
// `divisor` scales both values first: 1 on the virtual device service, 48 on the user-space
// device.
support::Status scroll(PointerState& state, double dx, double dy, double divisor, const ReportSender& send);
// Press, then release once the press was accepted.
support::Status click(PointerState& state, const std::optional<std::string>& button, const ReportSender& send);
support::Status set_button(PointerState& state, const std::optional<std::string>& button, bool active,
                           const ReportSender& send);

// The 9-byte keyboard report of a "keyboard" command.
KeyboardReport keyboard_report(const HelperCommand& command);
// The 3-byte consumer-control report of a "consumer" command (usage 0 when absent).
ConsumerReport consumer_report(const HelperCommand& command);
// The 15-byte game controller report of a "gamepad" command.
GamepadReport gamepad_report(const HelperCommand& command);

// One stick value as a 16-bit axis: absent 0, clamped to -1..1, scaled to -32767..32767,
// halves rounded away from zero.
std::int16_t axis(std::optional<double> value);

// Game controller button names in bit order (bit i = HID button usage i + 1).
inline constexpr std::array<const char*, 18> kGamepadButtonNames = {
    "a",          "b",           "x",         "y",          "left_bumper", "right_bumper",
    "left_trigger", "right_trigger", "back",   "start",      "left_stick",  "right_stick",
    "dpad_up",    "dpad_down",   "dpad_left", "dpad_right", "guide",       "reserved"};

}  // namespace keelhid
