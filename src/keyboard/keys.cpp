// The key vocabulary: hotkey normalisation, HID usages and reports, macOS key codes, and
// pressing a hotkey.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "keyboard/keys.h"
#include "keyboard/modifiers.h"
#include "keyboard/output.h"
#include "keyboard/text.h"
#include "platform/cg.h"
#include "support/utf8.h"

namespace keyboard {
namespace {

using detail::ascii_lower;
using support::trim_unicode_space;

struct Named {
  std::string_view name;
  std::uint16_t value;
};

// Hotkey names that are not modifiers, and the aliases that become them.
constexpr std::string_view kHotkeyNames[] = {
    "escape", "enter", "tab", "space", "backspace", "delete", "insert", "ins", "prtscn", "printscreen",
    "home", "end", "pageup", "pagedown", "up", "down", "left", "right", "f1", "f2", "f3", "f4", "f5",
    "f6", "f7", "f8", "f9", "f10", "f11", "f12", "numpad_0", "numpad_1", "numpad_2", "numpad_3",
    "numpad_4", "numpad_5", "numpad_6", "numpad_7", "numpad_8", "numpad_9", "numpad_add",
    "numpad_subtract", "numpad_multiply", "numpad_divide", "numpad_decimal", "numpad_enter",
    "numpad_equal", "numpad_clear"};

constexpr std::pair<std::string_view, std::string_view> kHotkeyAliases[] = {
    {"esc", "escape"},  {"return", "enter"},     {"arrowup", "up"},
    {"arrowdown", "down"}, {"arrowleft", "left"}, {"arrowright", "right"}};

// Shifted characters of the US layout and their base keys.
constexpr std::pair<char, char> kShifted[] = {
    {'!', '1'}, {'@', '2'}, {'#', '3'}, {'$', '4'}, {'%', '5'}, {'^', '6'}, {'&', '7'},
    {'*', '8'}, {'(', '9'}, {')', '0'}, {'_', '-'}, {'+', '='}, {'{', '['}, {'}', ']'},
    {'|', '\\'}, {':', ';'}, {'"', '\''}, {'<', ','}, {'>', '.'}, {'?', '/'}, {'~', '`'}};

constexpr std::string_view kPunctuation = "-=[]\\;',./`";

std::optional<char> shifted_base(char c) {
  for (auto [shifted, base] : kShifted)
    if (shifted == c) return base;
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return std::nullopt;
}

bool plain_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || kPunctuation.find(c) != std::string_view::npos;
}

std::optional<std::uint8_t> character_usage(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(0x04 + (c - 'a'));
  if (c >= '1' && c <= '9') return static_cast<std::uint8_t>(0x1E + (c - '1'));
  if (c == '0') return 0x27;
  constexpr std::pair<char, std::uint8_t> kPunct[] = {{'-', 0x2D}, {'=', 0x2E},  {'[', 0x2F}, {']', 0x30},
                                                      {'\\', 0x31}, {';', 0x33}, {'\'', 0x34}, {'`', 0x35},
                                                      {',', 0x36}, {'.', 0x37},  {'/', 0x38}};
  for (auto [ch, u] : kPunct)
    if (ch == c) return u;
  return std::nullopt;
}

constexpr Named kUsageNames[] = {
    {"enter", 0x28},        {"return", 0x28},          {"escape", 0x29},          {"esc", 0x29},
    {"backspace", 0x2A},    {"tab", 0x2B},             {"space", 0x2C},           {"capslock", 0x39},
    {"f1", 0x3A},           {"f2", 0x3B},              {"f3", 0x3C},              {"f4", 0x3D},
    {"f5", 0x3E},           {"f6", 0x3F},              {"f7", 0x40},              {"f8", 0x41},
    {"f9", 0x42},           {"f10", 0x43},             {"f11", 0x44},             {"f12", 0x45},
    {"home", 0x4A},         {"pageup", 0x4B},          {"delete", 0x4C},          {"end", 0x4D},
    {"pagedown", 0x4E},     {"right", 0x4F},           {"left", 0x50},            {"down", 0x51},
    {"up", 0x52},           {"numpad_clear", 0x53},    {"numpad_divide", 0x54},   {"numpad_multiply", 0x55},
    {"numpad_subtract", 0x56}, {"numpad_add", 0x57},   {"numpad_enter", 0x58},    {"numpad_1", 0x59},
    {"numpad_2", 0x5A},     {"numpad_3", 0x5B},        {"numpad_4", 0x5C},        {"numpad_5", 0x5D},
    {"numpad_6", 0x5E},     {"numpad_7", 0x5F},        {"numpad_8", 0x60},        {"numpad_9", 0x61},
    {"numpad_0", 0x62},     {"numpad_decimal", 0x63},  {"numpad_equal", 0x67}};

constexpr Named kKeycodes[] = {
    {"a", 0x00}, {"s", 0x01}, {"d", 0x02}, {"f", 0x03}, {"h", 0x04}, {"g", 0x05}, {"z", 0x06}, {"x", 0x07},
    {"c", 0x08}, {"v", 0x09}, {"b", 0x0B}, {"q", 0x0C}, {"w", 0x0D}, {"e", 0x0E}, {"r", 0x0F}, {"y", 0x10},
    {"t", 0x11}, {"1", 0x12}, {"2", 0x13}, {"3", 0x14}, {"4", 0x15}, {"6", 0x16}, {"5", 0x17}, {"=", 0x18},
    {"9", 0x19}, {"7", 0x1A}, {"-", 0x1B}, {"8", 0x1C}, {"0", 0x1D}, {"]", 0x1E}, {"o", 0x1F}, {"u", 0x20},
    {"[", 0x21}, {"i", 0x22}, {"p", 0x23}, {"l", 0x25}, {"j", 0x26}, {"'", 0x27}, {"k", 0x28}, {";", 0x29},
    {"\\", 0x2A}, {",", 0x2B}, {"/", 0x2C}, {"n", 0x2D}, {"m", 0x2E}, {".", 0x2F}, {"`", 0x32},
    {"enter", 0x24}, {"return", 0x24}, {"tab", 0x30}, {"space", 0x31}, {"backspace", 0x33},
    {"escape", 0x35}, {"esc", 0x35}, {"meta", 0x37}, {"cmd", 0x37}, {"primary", 0x37}, {"command", 0x37},
    {"shift", 0x38}, {"capslock", 0x39}, {"alt", 0x3A}, {"option", 0x3A}, {"ctrl", 0x3B}, {"control", 0x3B},
    {"fn", 0x3F}, {"numpad_decimal", 0x41}, {"numpad_multiply", 0x43}, {"numpad_add", 0x45},
    {"numpad_clear", 0x47}, {"numpad_divide", 0x4B}, {"numpad_enter", 0x4C}, {"numpad_subtract", 0x4E},
    {"numpad_equal", 0x51}, {"numpad_0", 0x52}, {"numpad_1", 0x53}, {"numpad_2", 0x54}, {"numpad_3", 0x55},
    {"numpad_4", 0x56}, {"numpad_5", 0x57}, {"numpad_6", 0x58}, {"numpad_7", 0x59}, {"numpad_8", 0x5B},
    {"numpad_9", 0x5C}, {"f5", 0x60}, {"f6", 0x61}, {"f7", 0x62}, {"f3", 0x63}, {"f8", 0x64}, {"f9", 0x65},
    {"f11", 0x67}, {"f10", 0x6D}, {"f12", 0x6F}, {"home", 0x73}, {"pageup", 0x74}, {"delete", 0x75},
    {"f4", 0x76}, {"end", 0x77}, {"f2", 0x78}, {"pagedown", 0x79}, {"f1", 0x7A}, {"left", 0x7B},
    {"right", 0x7C}, {"down", 0x7D}, {"up", 0x7E}};

}  // namespace

std::optional<ModifierInfo> modifier_info(std::string_view lower_name) {
  if (lower_name == "ctrl" || lower_name == "control") return ModifierInfo{1, 0x3B, kFlagControl};
  if (lower_name == "shift") return ModifierInfo{2, 0x38, kFlagShift};
  if (lower_name == "alt" || lower_name == "option") return ModifierInfo{4, 0x3A, kFlagAlternate};
  if (lower_name == "meta" || lower_name == "cmd" || lower_name == "primary" || lower_name == "command")
    return ModifierInfo{8, 0x37, kFlagCommand};
  if (lower_name == "fn") return ModifierInfo{0, 0x3F, kFlagSecondaryFn};
  return std::nullopt;
}

void push_unique_key(std::vector<std::string>& keys, std::string_view key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
}

support::Result<std::vector<std::string>> normalized_hotkey_keys(const nlohmann::json& action) {
  const nlohmann::json* keys = nullptr;
  if (action.is_object())
    if (auto it = action.find("keys"); it != action.end()) keys = &*it;
  if (!keys || !keys->is_array() || keys->empty() || keys->size() > 8)
    return support::fail("hotkey must contain between 1 and 8 keys");
  std::vector<std::string> modifiers;
  std::optional<std::string> main;
  for (const auto& element : *keys) {
    if (!element.is_string()) return support::fail("hotkey contains an invalid key");
    std::string_view trimmed = trim_unicode_space(element.get_ref<const std::string&>());
    if (trimmed.empty() || trimmed.size() > 32) return support::fail("hotkey contains an invalid key");
    std::string lower = ascii_lower(trimmed);
    if (lower == "fn" || lower == "shift" || lower == "primary") {
      push_unique_key(modifiers, lower);
      continue;
    }
    if (lower == "alt" || lower == "option") {
      push_unique_key(modifiers, "alt");
      continue;
    }
    if (lower == "cmd" || lower == "win" || lower == "meta" || lower == "super" || lower == "command") {
      push_unique_key(modifiers, "meta");
      continue;
    }
    if (lower == "ctrl" || lower == "control") {
      push_unique_key(modifiers, "ctrl");
      continue;
    }
    if (main) return support::fail("a hotkey can contain only one non-modifier key");
    auto unsupported = [&] { return support::fail("unsupported hotkey key: " + std::string(trimmed)); };
    auto chars = detail::decode_utf8(trimmed);
    if (chars && chars->size() == 1) {
      char32_t c = chars->front();
      if (c < 0x80 && plain_character(static_cast<char>(c))) {
        main = std::string(trimmed);
      } else if (auto base = c < 0x80 ? shifted_base(static_cast<char>(c)) : std::nullopt) {
        main = std::string(1, *base);
        push_unique_key(modifiers, "shift");
      } else {
        return unsupported();
      }
      continue;
    }
    if (std::find(std::begin(kHotkeyNames), std::end(kHotkeyNames), lower) != std::end(kHotkeyNames)) {
      main = lower;
      continue;
    }
    auto alias = std::find_if(std::begin(kHotkeyAliases), std::end(kHotkeyAliases),
                              [&](const auto& a) { return a.first == lower; });
    if (alias == std::end(kHotkeyAliases)) return unsupported();
    main = std::string(alias->second);
  }
  if (!main) return support::fail("hotkey has no non-modifier key");
  modifiers.push_back(*main);
  return modifiers;
}

std::optional<HidUsage> mac_hid_usage(std::string_view key) {
  std::string_view text = trim_unicode_space(key);
  if (text.empty()) return std::nullopt;
  auto chars = detail::decode_utf8(text);
  if (chars && chars->size() == 1) {
    char32_t c = chars->front();
    if (c >= 0x80) return std::nullopt;
    char ch = static_cast<char>(c);
    if (auto u = character_usage(ch)) return HidUsage{*u, false};
    if (auto base = shifted_base(ch)) return HidUsage{*character_usage(*base), true};
    return std::nullopt;
  }
  std::string lower = ascii_lower(text);
  for (const auto& n : kUsageNames)
    if (n.name == lower) return HidUsage{static_cast<std::uint8_t>(n.value), false};
  return std::nullopt;
}

std::optional<KeyboardReport> mac_hid_keyboard_report(const std::vector<std::string>& names) {
  KeyboardReport report;
  for (const auto& name : names) {
    const std::string_view trimmed = trim_unicode_space(name);
    if (auto m = modifier_info(ascii_lower(trimmed))) {
      if (m->hid_bit == 0) return std::nullopt;  // "fn" has no report
      report.modifiers |= m->hid_bit;
      continue;
    }
    // As written: one upper-case letter is that letter with shift, like "!" is "1" with shift.
    auto usage = mac_hid_usage(trimmed);
    if (!usage) return std::nullopt;
    if (usage->shift) report.modifiers |= 2;
    if (std::find(report.keys.begin(), report.keys.end(), usage->usage) == report.keys.end())
      report.keys.push_back(usage->usage);
  }
  if (report.keys.size() > 6) return std::nullopt;
  return report;
}

std::optional<MacKeycode> mac_keycode(std::string_view key) {
  if (key == "+") return MacKeycode{0x18, true};
  for (const auto& n : kKeycodes)
    if (n.name == key) return MacKeycode{n.value, false};
  return std::nullopt;
}

support::Status post_macos_key(std::uint16_t keycode, bool down, std::uint64_t flags) {
  auto source = platform::cg::create_event_source(platform::cg::SourceState::HidSystem);
  if (!source) return support::fail("could not create a CoreGraphics event source");
  auto event = platform::cg::create_keyboard_event(source->get(), keycode, down);
  if (!event) return support::fail("could not create a CoreGraphics keyboard event");
  platform::cg::set_flags(*event, flags);
  (void)platform::cg::post(platform::cg::TapLocation::Hid, *event);
  return {};
}

support::Status KeyOutput::send_hotkey(const nlohmann::json& action) {
  auto keys = normalized_hotkey_keys(action);
  if (!keys) return support::fail(keys.error());
  if (auto report = mac_hid_keyboard_report(*keys)) {
    if (hid().tap_keyboard_report(report->modifiers, report->keys)) return {};
  }
  struct Pair {
    std::uint16_t code;
    std::uint64_t mask;
  };
  std::vector<Pair> modifiers;
  std::optional<std::uint16_t> main;
  auto add_modifier = [&](std::uint16_t code, std::uint64_t mask) {
    if (std::none_of(modifiers.begin(), modifiers.end(), [&](const Pair& p) { return p.code == code; }))
      modifiers.push_back({code, mask});
  };
  for (const auto& name : *keys) {
    std::string lower = ascii_lower(name);
    if (auto m = modifier_info(lower)) {
      add_modifier(m->keycode, m->flag);
      continue;
    }
    auto code = mac_keycode(lower);
    if (!code) return support::fail("unsupported macOS key: " + lower);
    if (main) return support::fail("a hotkey can contain only one non-modifier key");
    main = code->code;
    if (code->shift) add_modifier(0x38, kFlagShift);
  }
  if (!main) return support::fail("hotkey has no non-modifier key");
  auto source = platform::cg::create_event_source(platform::cg::SourceState::HidSystem);
  if (!source) return support::fail("could not create a CoreGraphics event source");
  std::vector<platform::cg::Event> events;
  std::uint64_t flags = 0;
  auto add_event = [&](std::uint16_t code, bool down) {
    auto event = platform::cg::create_keyboard_event(source->get(), code, down);
    if (!event) return false;
    platform::cg::set_flags(*event, flags);
    events.push_back(std::move(*event));
    return true;
  };
  bool created = true;
  for (const auto& p : modifiers) {
    flags |= p.mask;
    created = created && add_event(p.code, true);
  }
  created = created && add_event(*main, true) && add_event(*main, false);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    flags &= ~it->mask;
    created = created && add_event(it->code, false);
  }
  if (!created) return support::fail("could not create a CoreGraphics keyboard event");
  for (const auto& e : events) (void)platform::cg::post(platform::cg::TapLocation::Hid, e);
  return {};
}

}  // namespace keyboard
