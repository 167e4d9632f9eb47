// Fuzz target for keelhid's command lines: every line of the input is decoded and, when it
// decodes, applied to a pointer state and the report builders, checking what must always hold.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/command.h"
#include "helper/reports.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void apply(keelhid::PointerState& pointer, double divisor, const keelhid::HelperCommand& c) {
  keelhid::ReportSender send = [](std::span<const std::uint8_t> r) {
    check(r.size() == 5);
    check((r[0] & ~0x03) == 0);
    for (std::size_t i = 1; i < 5; ++i) check(r[i] != 0x80);  // -128 is outside -127..127
    return support::ok();
  };
  if (c.type == "move") (void)keelhid::move(pointer, c.dx.value_or(0), c.dy.value_or(0), send);
  if (c.type == "scroll") (void)keelhid::scroll(pointer, c.dx.value_or(0), c.dy.value_or(0), divisor, send);
  if (c.type == "click") (void)keelhid::click(pointer, c.button, send);
  if (c.type == "button") (void)keelhid::set_button(pointer, c.button, c.active.value_or(false), send);
  for (double r : {pointer.move_remainder_x, pointer.move_remainder_y, pointer.scroll_remainder_x, pointer.scroll_remainder_y})
    check(std::isfinite(r) && std::fabs(r) < 1);

  auto keyboard = keelhid::keyboard_report(c);
  check(keyboard[0] == 1 && keyboard[2] == 0);
  check(keelhid::consumer_report(c)[0] == 2);
  auto pad = keelhid::gamepad_report(c);
  check((pad[2] & ~0x03) == 0);
  for (std::size_t i = 3; i < pad.size(); i += 2) check(!(pad[i] == 0x00 && pad[i + 1] == 0x80));  // never -32768
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  keelhid::PointerState fine, coarse;
  while (!input.empty()) {
    std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    auto command = keelhid::decode_command(line);
    if (!command) {
      check(!command.error().empty());
      continue;
    }
    apply(fine, 1, *command);
    apply(coarse, 48, *command);
  }
  return 0;
}
