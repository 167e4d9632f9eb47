// The arithmetic of the pointer between computers, the button messages and the key names.
#include <algorithm>
#include <array>
#include <cmath>

#include "computer_capture/computer_capture.h"

namespace computer_capture {

namespace {

constexpr std::array<std::string_view, 127> make_key_names() {
  std::array<std::string_view, 127> t{};
  const std::pair<int, std::string_view> entries[] = {
      {0, "a"},          {1, "s"},           {2, "d"},          {3, "f"},          {4, "h"},
      {5, "g"},          {6, "z"},           {7, "x"},          {8, "c"},          {9, "v"},
      {11, "b"},         {12, "q"},          {13, "w"},         {14, "e"},         {15, "r"},
      {16, "y"},         {17, "t"},          {18, "1"},         {19, "2"},         {20, "3"},
      {21, "4"},         {22, "6"},          {23, "5"},         {24, "="},         {25, "9"},
      {26, "7"},         {27, "-"},          {28, "8"},         {29, "0"},         {30, "]"},
      {31, "o"},         {32, "u"},          {33, "["},         {34, "i"},         {35, "p"},
      {36, "enter"},     {37, "l"},          {38, "j"},         {39, "'"},         {40, "k"},
      {41, ";"},         {42, "\\"},         {43, ","},         {44, "/"},         {45, "n"},
      {46, "m"},         {47, "."},          {48, "tab"},       {49, "space"},     {50, "`"},
      {51, "backspace"}, {53, "escape"},     {54, "meta"},      {55, "meta"},      {56, "shift"},
      {57, "capslock"},  {58, "alt"},        {59, "ctrl"},      {60, "shift"},     {61, "alt"},
      {62, "ctrl"},      {63, "fn"},         {65, "numpad_decimal"}, {67, "numpad_multiply"},
      {69, "numpad_add"}, {71, "numpad_clear"}, {75, "numpad_divide"}, {76, "numpad_enter"},
      {78, "numpad_subtract"}, {81, "numpad_equal"}, {82, "numpad_0"}, {83, "numpad_1"},
      {84, "numpad_2"},  {85, "numpad_3"},   {86, "numpad_4"},  {87, "numpad_5"},  {88, "numpad_6"},
      {89, "numpad_7"},  {91, "numpad_8"},   {92, "numpad_9"},  {96, "f5"},        {97, "f6"},
      {98, "f7"},        {99, "f3"},         {100, "f8"},       {101, "f9"},       {103, "f11"},
      {109, "f10"},      {111, "f12"},       {114, "insert"},   {115, "home"},     {116, "pageup"},
      {117, "delete"},   {118, "f4"},        {119, "end"},      {120, "f2"},       {121, "pagedown"},
      {122, "f1"},       {123, "left"},      {124, "right"},    {125, "down"},     {126, "up"},
  };
  for (const auto& [code, name] : entries) t[static_cast<std::size_t>(code)] = name;
  return t;
}

constexpr auto kKeyNames = make_key_names();

}  // namespace

std::optional<std::string_view> mac_key_name(std::uint32_t code) {
  if (code >= kKeyNames.size() || kKeyNames[code].empty()) return std::nullopt;
  return kKeyNames[code];
}

PointerFraction enter_point(LayoutEdge edge, double along, double remaining, double source_width,
                            double source_height, double target_width, double target_height) {
  const bool horizontal = edge == LayoutEdge::Left || edge == LayoutEdge::Right;
  const double s = horizontal ? source_width : source_height;
  const double t = horizontal ? target_width : target_height;
  // One point of the target; a target shorter than two points still gets at most half of it.
  const double one_point = t > 0 ? 1 / t : kMaxEntryInset;
  double carried = t > 0 ? remaining * s / t : 0;
  if (!std::isfinite(carried)) carried = 0;
  const double inset = std::min(kMaxEntryInset, std::max(one_point, carried));
  const double a = std::isfinite(along) ? std::clamp(along, kEntryMin, kEntryMax) : 0.5;
  switch (edge) {
    case LayoutEdge::Left: return {1 - inset, a};
    case LayoutEdge::Right: return {inset, a};
    case LayoutEdge::Top: return {a, 1 - inset};
    case LayoutEdge::Bottom: return {a, inset};
  }
  return {inset, a};
}

RemoteMotion mac_remote_motion(const computer_control::ComputerLayout& layout, std::string_view current, bool held,
                               double x, double y, double dx, double dy) {
  RemoteMotion m;
  if (held) {
    m.position = {std::clamp(x + dx, 0.0, 1.0), std::clamp(y + dy, 0.0, 1.0)};
    return m;
  }
  m.crossing = layout.handoff(current, x, y, dx, dy);
  m.position = {std::clamp(x + dx, kEntryMin, kEntryMax), std::clamp(y + dy, kEntryMin, kEntryMax)};
  return m;
}

std::optional<nlohmann::json> mac_mouse_button_message(std::uint32_t type, const platform::cg::Event& event) {
  if (type < 1 || type > 4) return std::nullopt;
  const std::int64_t clicks =
      std::clamp<std::int64_t>(platform::cg::integer_field(event, platform::cg::EventField::MouseEventClickState), 1, 3);
  return nlohmann::json{{"type", "computer.button"},
                        {"button", type <= 2 ? "left" : "right"},
                        {"down", type == 1 || type == 3},
                        {"clickCount", clicks}};
}

}  // namespace computer_capture
