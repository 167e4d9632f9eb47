#include "helper/reports.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace keelhid {
namespace {

// Whole counts of a finite total within the per-axis limit, truncated toward zero.
bool whole_counts(double total, std::int64_t& counts) {
  if (!std::isfinite(total)) return false;
  double t = std::trunc(total);
  if (std::fabs(t) > static_cast<double>(kMaxCountsPerAxis)) return false;
  counts = static_cast<std::int64_t>(t);
  return true;
}

std::int8_t clamp_chunk(std::int64_t v) { return static_cast<std::int8_t>(std::clamp<std::int64_t>(v, -127, 127)); }

support::Status send_all(const std::vector<PointerReport>& reports, const ReportSender& send) {
  for (const auto& r : reports)
    if (auto s = send(r); !s) return s;
  return support::ok();
}

// Half away from zero, as std::round does; the value is already within -32767..32767.
std::int16_t rounded(double v) { return static_cast<std::int16_t>(std::round(v)); }

void append(GamepadReport& report, std::size_t& at, std::int16_t value) {
  auto u = static_cast<std::uint16_t>(value);
  report[at++] = static_cast<std::uint8_t>(u & 0xFF);
  report[at++] = static_cast<std::uint8_t>(u >> 8);
}

}  // namespace

support::Result<std::vector<Chunk>> quantized_chunks(double dx, double dy, double& remainder_x, double& remainder_y) {
  double tx = dx + remainder_x;
  double ty = dy + remainder_y;
  std::int64_t ix = 0, iy = 0;
  if (!whole_counts(tx, ix) || !whole_counts(ty, iy))
    return support::fail("motion must be finite and at most " + std::to_string(kMaxCountsPerAxis) +
                         " counts per axis");
  remainder_x = tx - static_cast<double>(ix);
  remainder_y = ty - static_cast<double>(iy);
  std::vector<Chunk> chunks;
  chunks.reserve(static_cast<std::size_t>(std::max(std::llabs(ix), std::llabs(iy)) / 127 + 1));
  while (ix != 0 || iy != 0) {
    Chunk c{clamp_chunk(ix), clamp_chunk(iy)};
    chunks.push_back(c);
    ix -= c.x;
    iy -= c.y;
  }
  return chunks;
}

std::uint8_t button_bit(const std::optional<std::string>& button) {
  return button && *button == "right" ? 0x02 : 0x01;
}

PointerReport pointer_report(std::uint8_t mask, std::int8_t x, std::int8_t y, std::int8_t wheel, std::int8_t pan) {
  return {mask, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(wheel),
          static_cast<std::uint8_t>(pan)};
}

support::Status move(PointerState& state, double dx, double dy, const ReportSender& send) {
  auto chunks = quantized_chunks(dx, dy, state.move_remainder_x, state.move_remainder_y);
  if (!chunks) return support::fail(chunks.error());
  std::vector<PointerReport> reports;
  reports.reserve(chunks->size());
  for (Chunk c : *chunks) reports.push_back(pointer_report(state.button_mask, c.x, c.y, 0, 0));
  return send_all(reports, send);
}

support::Status scroll(PointerState& state, double dx, double dy, double divisor, const ReportSender& send) {
  auto chunks = quantized_chunks(dx / divisor, dy / divisor, state.scroll_remainder_x, state.scroll_remainder_y);
  if (!chunks) return support::fail(chunks.error());
  std::vector<PointerReport> reports;
  reports.reserve(chunks->size());
  for (Chunk c : *chunks)
    reports.push_back(pointer_report(state.button_mask, 0, 0, static_cast<std::int8_t>(-c.y), c.x));
  return send_all(reports, send);
}

support::Status click(PointerState& state, const std::optional<std::string>& button, const ReportSender& send) {
  std::uint8_t bit = button_bit(button);
  state.button_mask |= bit;
  if (auto s = send(pointer_report(state.button_mask, 0, 0, 0, 0)); !s) return s;
  state.button_mask &= static_cast<std::uint8_t>(~bit);
  return send(pointer_report(state.button_mask, 0, 0, 0, 0));
}

support::Status set_button(PointerState& state, const std::optional<std::string>& button, bool active,
                           const ReportSender& send) {
  std::uint8_t bit = button_bit(button);
  if (active)
    state.button_mask |= bit;
  else
    state.button_mask &= static_cast<std::uint8_t>(~bit);
  return send(pointer_report(state.button_mask, 0, 0, 0, 0));
}

KeyboardReport keyboard_report(const HelperCommand& command) {
  KeyboardReport r{};
  r[0] = 0x01;
  r[1] = command.modifiers.value_or(0);
  r[2] = 0x00;
  if (command.keys) {
    std::size_t n = std::min<std::size_t>(command.keys->size(), 6);
    for (std::size_t i = 0; i < n; ++i) r[3 + i] = (*command.keys)[i];
  }
  return r;
}

ConsumerReport consumer_report(const HelperCommand& command) {
  std::uint16_t usage = command.usage.value_or(0);
  return {0x02, static_cast<std::uint8_t>(usage & 0xFF), static_cast<std::uint8_t>(usage >> 8)};
}

std::int16_t axis(std::optional<double> value) {
  if (!value) return 0;
  double v = *value;
  if (std::isnan(v)) return 0;
  if (v <= -1) return -32767;
  return rounded(std::min(v, 1.0) * 32767);
}

GamepadReport gamepad_report(const HelperCommand& command) {
  std::uint32_t bits = 0;
  if (command.buttons) {
    for (const auto& name : *command.buttons) {
      for (std::size_t i = 0; i < kGamepadButtonNames.size(); ++i)
        if (name == kGamepadButtonNames[i]) bits |= 1u << i;
    }
  }
  constexpr std::uint32_t up = 1u << 12, down = 1u << 13, left = 1u << 14, right = 1u << 15;
  if ((bits & up) && (bits & down)) bits &= ~(up | down);
  if ((bits & left) && (bits & right)) bits &= ~(left | right);

  auto trigger = [](std::optional<double> v) {
    double t = v.value_or(0);
    if (std::isnan(t)) return 0.0;
    return std::clamp(t, 0.0, 1.0);
  };
  double l = trigger(command.left_trigger);
  double r = trigger(command.right_trigger);
  if (l > 0) bits |= 1u << 6;
  if (r > 0) bits |= 1u << 7;

  GamepadReport report{};
  report[0] = static_cast<std::uint8_t>(bits & 0xFF);
  report[1] = static_cast<std::uint8_t>((bits >> 8) & 0xFF);
  report[2] = static_cast<std::uint8_t>((bits >> 16) & 0x03);
  std::size_t at = 3;
  auto negated = [](std::optional<double> v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return -*v;
  };
  append(report, at, axis(command.left_x));
  append(report, at, axis(negated(command.left_y)));
  append(report, at, axis(command.right_x));
  append(report, at, axis(negated(command.right_y)));
  append(report, at, rounded(l * 32767));
  append(report, at, rounded(r * 32767));
  return report;
}

}  // namespace keelhid
