// Modifier tables shared by the key code paths (private to keyboard).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace keyboard {

inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kFlagSecondaryFn = 0x800000;

struct ModifierInfo {
  std::uint8_t hid_bit;  // 0 for "fn", which has no HID modifier bit
  std::uint16_t keycode;
  std::uint64_t flag;
};
// A modifier name or alias (already lower case).
std::optional<ModifierInfo> modifier_info(std::string_view lower_name);

}  // namespace keyboard
