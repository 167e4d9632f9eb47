// Arbitrary bytes through the readers of what other computers and files hand the layout: a
// ComputerLayout (computer-layout.json, a peer's shared arrangement, the web UI's edit) and a
// DisplayTopology (a peer's desktop), then through the operations that use what was read (the
// first byte picks the reader).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "computer_control/display_topology.h"
#include "computer_control/layout.h"

namespace {

using namespace computer_control;

void layout(std::string_view bytes) {
  auto read = parse_computer_layout(bytes);
  if (!read) return;
  const bool valid = static_cast<bool>(read->validate());
  if (valid) {
    // What validates is written back as it was read.
    auto again = parse_computer_layout(layout_file_text(*read));
    if (!again || *again != *read) __builtin_trap();
  }
  if (!read->computers.empty()) {
    const auto& first = read->computers.front();
    auto rebased = read->rebased_for("fuzz-sender", "Fuzz Sender", first.id);
    if (rebased && !rebased->validate()) __builtin_trap();
    ComputerLayout copy = *read;
    if (copy.remove_and_reflow(first.id) && !copy.validate()) __builtin_trap();
    (void)read->handoff(first.id, 0.5, 0.5, -1, 0.25);
  }
  ComputerLayout grown = *read;
  const ComputerLayout before = grown;
  if (grown.add_nearby(ComputerPlacement{"fuzz-new", "Fuzz", 0, 0, 1, 1, true})) {
    if (!grown.validate()) __builtin_trap();
  } else if (grown != before) {
    __builtin_trap();  // a refused placement leaves the layout as it was
  }
  for (double d : {0.75, -0.75})
    (void)read->handoff(std::nullopt, 0.5, 0.5, d, d / 3);
}

void topology(std::string_view bytes) {
  auto read = parse_display_topology(bytes);
  if (!read) return;
  auto again = parse_display_topology(to_json(*read).dump());
  if (!again || *again != *read) __builtin_trap();
  const bool valid = read->valid();
  for (double x : {-0.5, 0.0, 0.5, 1.0, 1.5}) {
    const auto clamped = read->clamp_pointer(x, 1 - x, 4);
    if (valid && (clamped.x != clamped.x || clamped.y != clamped.y)) __builtin_trap();
    (void)read->pointer_is_inside(x, x, 0);
  }
  const ComputerLayout around{{ComputerPlacement{"b", "B", 1, 0, 1, 1, true},
                               ComputerPlacement{"d", "D", 0, 1, 1, 1, true}}};
  for (double d : {0.01, -0.01, 2.0})
    (void)around.handoff_on_monitors(std::nullopt, &*read, 0.99, 0.5, d, d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    layout(bytes);
  else
    topology(bytes);
  return 0;
}
