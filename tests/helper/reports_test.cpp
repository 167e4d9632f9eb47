// Descriptors byte for byte, report lengths and value ranges derived from the descriptors by a
// small HID item walker, and the builders' edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "helper/reports.h"
#include "support/random.h"

using namespace keelhid;

namespace {

HelperCommand command(const char* type) {
  HelperCommand c;
  c.type = type;
  return c;
}

std::vector<std::uint8_t> from_hex(std::string spaced) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : spaced)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

template <class A>
std::string hex(const A& a) {
  return support::to_hex(std::span<const std::uint8_t>(a.data(), a.size()));
}

// --- a small HID report descriptor walker -------------------------------------------------

struct Field {
  std::uint8_t report_id = 0;
  std::size_t bit_offset = 0;  // after the report ID byte, if any
  unsigned size = 0;
  unsigned count = 0;
  std::int64_t logical_min = 0;
  std::int64_t logical_max = 0;
  bool constant = false;
  bool variable = false;
};

struct Layout {
  bool uses_report_ids = false;
  std::map<std::uint8_t, std::size_t> bits;  // input bits per report ID (0 = none)
  std::vector<Field> fields;
  int open_collections = 0;

  std::size_t report_bytes(std::uint8_t id) const { return (bits.at(id) + 7) / 8 + (uses_report_ids ? 1 : 0); }
};

Layout walk(std::span<const std::uint8_t> d) {
  Layout layout;
  std::uint8_t report_id = 0;
  unsigned report_size = 0, report_count = 0;
  std::int64_t logical_min = 0, logical_max = 0;
  for (std::size_t i = 0; i < d.size();) {
    std::uint8_t prefix = d[i++];
    EXPECT_NE(prefix, 0xFE) << "long items are not used";
    unsigned size = prefix & 3;
    if (size == 3) size = 4;
    unsigned type = (prefix >> 2) & 3, tag = prefix >> 4;
    EXPECT_LE(i + size, d.size()) << "item runs past the end";
    std::uint32_t u = 0;
    for (unsigned k = 0; k < size && i + k < d.size(); ++k) u |= static_cast<std::uint32_t>(d[i + k]) << (8 * k);
    std::int64_t s = u;
    if (size > 0 && (u >> (8 * size - 1)) & 1) s = static_cast<std::int64_t>(u) - (std::int64_t{1} << (8 * size));
    i += size;
    if (type == 0) {  // main
      if (tag == 0x8) {
        Field f{report_id, layout.bits[report_id], report_size, report_count, logical_min, logical_max,
                (u & 1) != 0, (u & 2) != 0};
        layout.fields.push_back(f);
        layout.bits[report_id] += std::size_t{report_size} * report_count;
      } else if (tag == 0xA) {
        ++layout.open_collections;
      } else if (tag == 0xC) {
        --layout.open_collections;
        EXPECT_GE(layout.open_collections, 0);
      }
    } else if (type == 1) {  // global
      switch (tag) {
        case 0x1: logical_min = s; break;
        case 0x2: logical_max = s; break;
        case 0x7: report_size = u; break;
        case 0x8: report_id = static_cast<std::uint8_t>(u); layout.uses_report_ids = true; break;
        case 0x9: report_count = u; break;
        default: break;
      }
    }
  }
  return layout;
}

std::int64_t field_value(std::span<const std::uint8_t> payload, std::size_t bit, unsigned size, bool is_signed) {
  std::uint64_t v = 0;
  for (unsigned k = 0; k < size; ++k) {
    std::size_t b = bit + k;
    if ((payload[b / 8] >> (b % 8)) & 1) v |= std::uint64_t{1} << k;
  }
  if (is_signed && size < 64 && ((v >> (size - 1)) & 1)) return static_cast<std::int64_t>(v) - (std::int64_t{1} << size);
  return static_cast<std::int64_t>(v);
}

// Every variable data field of `report` lies within its logical range and every constant
// (padding) field is zero.
void expect_within_descriptor(const Layout& layout, std::span<const std::uint8_t> report, const std::string& what) {
  std::uint8_t id = layout.uses_report_ids ? report[0] : 0;
  ASSERT_EQ(report.size(), layout.report_bytes(id)) << what;
  auto payload = layout.uses_report_ids ? report.subspan(1) : report;
  for (const auto& f : layout.fields) {
    if (f.report_id != id) continue;
    for (unsigned n = 0; n < f.count; ++n) {
      std::int64_t v = field_value(payload, f.bit_offset + std::size_t{n} * f.size, f.size, f.logical_min < 0);
      if (f.constant) {
        EXPECT_EQ(v, 0) << what << ": padding at bit " << f.bit_offset;
      } else if (f.variable) {
        EXPECT_GE(v, f.logical_min) << what << ": field at bit " << f.bit_offset + n * f.size;
        EXPECT_LE(v, f.logical_max) << what << ": field at bit " << f.bit_offset + n * f.size;
      }
    }
  }
}

std::vector<PointerReport> collect(std::function<support::Status(const ReportSender&)> op, int refuse_at = -1) {
  std::vector<PointerReport> sent;
  int n = 0;
  ReportSender send = [&](std::span<const std::uint8_t> r) -> support::Status {
    if (n++ == refuse_at) return support::fail("refused");
    PointerReport p{};
    std::copy(r.begin(), r.end(), p.begin());
    sent.push_back(p);
    return support::ok();
  };
  (void)op(send);
  return sent;
}

std::vector<std::pair<int, int>> moves(const std::vector<PointerReport>& reports) {
  std::vector<std::pair<int, int>> out;
  for (const auto& r : reports) out.emplace_back(static_cast<std::int8_t>(r[1]), static_cast<std::int8_t>(r[2]));
  return out;
}

}  // namespace

TEST(KeelhidDescriptors, MatchTheDeviceBytesExactly) {
  EXPECT_EQ(std::vector<std::uint8_t>(kMouseDescriptor.begin(), kMouseDescriptor.end()),
            from_hex("05 01 09 02 A1 01 09 01 A1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02 95 01 75 05 81 "
                    "03 05 01 09 30 09 31 09 38 15 81 25 7F 75 08 95 03 81 06 05 0C 0A 38 02 15 81 25 7F 75 08 95 "
                    "01 81 06 C0 C0"));
  EXPECT_EQ(std::vector<std::uint8_t>(kKeyboardDescriptor.begin(), kKeyboardDescriptor.end()),
            from_hex("05 01 09 06 A1 01 85 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02 95 01 75 08 81 03 95 "
                    "06 75 08 15 00 25 FF 05 07 19 00 29 FF 81 00 C0 05 0C 09 01 A1 01 85 02 15 00 26 FF 03 19 00 "
                    "2A FF 03 75 10 95 01 81 00 C0"));
  EXPECT_EQ(std::vector<std::uint8_t>(kGamepadDescriptor.begin(), kGamepadDescriptor.end()),
            from_hex("05 01 09 05 A1 01 05 09 19 01 29 12 15 00 25 01 75 01 95 12 81 02 75 01 95 06 81 03 05 01 09 "
                    "30 09 31 09 32 09 33 16 01 80 26 FF 7F 75 10 95 04 81 02 09 34 09 35 16 01 80 26 FF 7F 75 10 "
                    "95 02 81 02 C0"));
  EXPECT_EQ(kMouseDescriptor.size(), 67u);
  EXPECT_EQ(kKeyboardDescriptor.size(), 72u);
  EXPECT_EQ(kGamepadDescriptor.size(), 67u);
}

TEST(KeelhidDescriptors, ReportLengthsDerivedFromTheDescriptorsMatchTheBuilders) {
  Layout mouse = walk(kMouseDescriptor);
  EXPECT_EQ(mouse.open_collections, 0);
  EXPECT_FALSE(mouse.uses_report_ids);
  EXPECT_EQ(mouse.report_bytes(0), std::tuple_size_v<PointerReport>);

  Layout keyboard = walk(kKeyboardDescriptor);
  EXPECT_EQ(keyboard.open_collections, 0);
  ASSERT_TRUE(keyboard.uses_report_ids);
  EXPECT_EQ(keyboard.bits.size(), 2u);
  HelperCommand none = command("keyboard");
  EXPECT_EQ(keyboard.report_bytes(keyboard_report(none)[0]), std::tuple_size_v<KeyboardReport>);
  EXPECT_EQ(keyboard.report_bytes(consumer_report(none)[0]), std::tuple_size_v<ConsumerReport>);

  Layout gamepad = walk(kGamepadDescriptor);
  EXPECT_EQ(gamepad.open_collections, 0);
  EXPECT_FALSE(gamepad.uses_report_ids);
  EXPECT_EQ(gamepad.report_bytes(0), std::tuple_size_v<GamepadReport>);
}

TEST(KeelhidDescriptors, BuilderOutputStaysWithinTheDeclaredRanges) {
  Layout mouse = walk(kMouseDescriptor);
  PointerState state;
  auto sent = collect([&](const ReportSender& s) {
    (void)set_button(state, "right", true, s);
    (void)move(state, -100000.5, 100000.5, s);
    (void)scroll(state, 5000, -5000, 1, s);
    return click(state, "left", s);
  });
  ASSERT_FALSE(sent.empty());
  for (const auto& r : sent) expect_within_descriptor(mouse, r, "pointer " + hex(r));

  Layout gamepad = walk(kGamepadDescriptor);
  for (double v : {-5.0, -1.0, -0.99999, -0.5, 0.0, 0.5, 0.99999, 1.0, 7.0}) {
    HelperCommand c = command("gamepad");
    c.buttons = std::vector<std::string>(kGamepadButtonNames.begin(), kGamepadButtonNames.end());
    c.left_x = c.left_y = c.right_x = c.right_y = c.left_trigger = c.right_trigger = v;
    auto r = gamepad_report(c);
    expect_within_descriptor(gamepad, r, "gamepad " + hex(r));
  }

  Layout keyboard = walk(kKeyboardDescriptor);
  HelperCommand k = command("keyboard");
  k.modifiers = 0xFF;
  k.keys = std::vector<std::uint8_t>{4, 5, 6, 7, 8, 9, 10};
  expect_within_descriptor(keyboard, keyboard_report(k), "keyboard");
  HelperCommand c = command("consumer");
  c.usage = 233;
  expect_within_descriptor(keyboard, consumer_report(c), "consumer");
}

TEST(KeelhidPointer, MotionIsChunkedWithinPlusMinus127) {
  struct Case {
    double dx, dy;
    std::vector<std::pair<int, int>> chunks;
  };
  const Case cases[] = {
      {300, -5, {{127, -5}, {127, 0}, {46, 0}}},
      {300, -500, {{127, -127}, {127, -127}, {46, -127}, {0, -119}}},
      {127, 127, {{127, 127}}},
      {128, 0, {{127, 0}, {1, 0}}},
      {-254, 0, {{-127, 0}, {-127, 0}}},
      {0, 0, {}},
      {0.9, -0.9, {}},
      {-2.7, 3.2, {{-2, 3}}},
  };
  for (const auto& c : cases) {
    PointerState state;
    auto sent = collect([&](const ReportSender& s) { return move(state, c.dx, c.dy, s); });
    EXPECT_EQ(moves(sent), c.chunks) << c.dx << ", " << c.dy;
    for (const auto& r : sent) {
      EXPECT_EQ(r[0], 0);
      EXPECT_EQ(r[3], 0);
      EXPECT_EQ(r[4], 0);
    }
  }
}

TEST(KeelhidPointer, FractionsAreCarriedSeparatelyForMotionAndScrolling) {
  PointerState state;
  EXPECT_TRUE(collect([&](const ReportSender& s) { return move(state, 0.6, 0, s); }).empty());
  auto second = collect([&](const ReportSender& s) { return move(state, 0.6, 0, s); });
  EXPECT_EQ(moves(second), (std::vector<std::pair<int, int>>{{1, 0}}));
  EXPECT_NEAR(state.move_remainder_x, 0.2, 1e-9);

  PointerState back;
  EXPECT_TRUE(collect([&](const ReportSender& s) { return move(back, -0.7, 0, s); }).empty());
  EXPECT_TRUE(collect([&](const ReportSender& s) { return move(back, 0.7, 0, s); }).empty());
  EXPECT_EQ(back.move_remainder_x, 0);

  PointerState split;
  EXPECT_TRUE(collect([&](const ReportSender& s) { return scroll(split, 0, 0.5, 1, s); }).empty());
  EXPECT_TRUE(collect([&](const ReportSender& s) { return move(split, 0, 0.5, s); }).empty());
  EXPECT_EQ(split.scroll_remainder_y, 0.5);
  EXPECT_EQ(split.move_remainder_y, 0.5);
}

TEST(KeelhidPointer, ScrollSignsAndDivisors) {
  struct Case {
    double divisor, dx, dy;
    std::vector<std::string> first, second;  // reports of two identical scrolls
    double remainder_y;                      // after both
  };
  const Case cases[] = {
      {1, 0, -120, {"0000007800"}, {"0000007800"}, 0},
      {1, 5, 0, {"0000000005"}, {"0000000005"}, 0},
      {1, -3, 2, {"000000fefd"}, {"000000fefd"}, 0},
      {48, 0, -120, {"0000000200"}, {"0000000300"}, 0},
      {48, 0, 24, {}, {"000000ff00"}, 0},
      {48, 96, 0, {"0000000002"}, {"0000000002"}, 0},
      {1, 0, 200, {"0000008100", "000000b700"}, {"0000008100", "000000b700"}, 0},
  };
  for (const auto& c : cases) {
    PointerState state;
    auto to_hex = [](const std::vector<PointerReport>& rs) {
      std::vector<std::string> out;
      for (const auto& r : rs) out.push_back(hex(r));
      return out;
    };
    EXPECT_EQ(to_hex(collect([&](const ReportSender& s) { return scroll(state, c.dx, c.dy, c.divisor, s); })), c.first)
        << c.divisor << " " << c.dx << " " << c.dy;
    EXPECT_EQ(to_hex(collect([&](const ReportSender& s) { return scroll(state, c.dx, c.dy, c.divisor, s); })), c.second)
        << c.divisor << " " << c.dx << " " << c.dy;
    EXPECT_EQ(state.scroll_remainder_y, c.remainder_y);
    EXPECT_EQ(state.move_remainder_x, 0);
  }
  PointerState half;
  (void)collect([&](const ReportSender& s) { return scroll(half, 0, -120, 48, s); });
  EXPECT_EQ(half.scroll_remainder_y, -0.5);
}

TEST(KeelhidPointer, ButtonMasks) {
  struct Case {
    const char* what;
    std::function<support::Status(PointerState&, const ReportSender&)> op;
    std::vector<std::uint8_t> masks;  // byte 0 of each report, in order
    std::uint8_t after;
  };
  const Case cases[] = {
      {"click without a name", [](PointerState& p, const ReportSender& s) { return click(p, std::nullopt, s); }, {1, 0}, 0},
      {"click right", [](PointerState& p, const ReportSender& s) { return click(p, "right", s); }, {2, 0}, 0},
      {"click other name", [](PointerState& p, const ReportSender& s) { return click(p, "middle", s); }, {1, 0}, 0},
      {"click Right is not right", [](PointerState& p, const ReportSender& s) { return click(p, "Right", s); }, {1, 0}, 0},
      {"press left", [](PointerState& p, const ReportSender& s) { return set_button(p, "left", true, s); }, {1}, 1},
      {"press then click right",
       [](PointerState& p, const ReportSender& s) {
         (void)set_button(p, "left", true, s);
         return click(p, "right", s);
       },
       {1, 3, 1}, 1},
      {"press right, release left",
       [](PointerState& p, const ReportSender& s) {
         (void)set_button(p, "right", true, s);
         return set_button(p, std::nullopt, false, s);
       },
       {2, 2}, 2},
      {"drag",
       [](PointerState& p, const ReportSender& s) {
         (void)set_button(p, "right", true, s);
         (void)move(p, 200, 0, s);
         return set_button(p, "right", false, s);
       },
       {2, 2, 2, 0}, 0},
  };
  for (const auto& c : cases) {
    PointerState state;
    auto sent = collect([&](const ReportSender& s) { return c.op(state, s); });
    std::vector<std::uint8_t> masks;
    for (const auto& r : sent) masks.push_back(r[0]);
    EXPECT_EQ(masks, c.masks) << c.what;
    EXPECT_EQ(state.button_mask, c.after) << c.what;
  }
}

TEST(KeelhidPointer, RefusedReportsEndTheOperationAndKeepStateChanges) {
  // A refused press: the release is never sent and the bit stays set until released.
  PointerState state;
  auto sent = collect([&](const ReportSender& s) { return click(state, "left", s); }, 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(state.button_mask, 1);
  auto moved = collect([&](const ReportSender& s) { return move(state, 5, 0, s); });
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0][0], 1);

  // A refusal in the middle of a long move: earlier chunks stay sent, later ones are dropped,
  // and the remainder was already updated.
  PointerState long_move;
  support::Status status;
  auto partial = collect(
      [&](const ReportSender& s) {
        status = move(long_move, 400.25, 0, s);
        return status;
      },
      2);
  EXPECT_FALSE(status);
  EXPECT_EQ(moves(partial), (std::vector<std::pair<int, int>>{{127, 0}, {127, 0}}));
  EXPECT_EQ(long_move.move_remainder_x, 0.25);
}

TEST(KeelhidPointer, RefusesMotionBeyondTheLimitWithoutChangingState) {
  struct Case {
    double dx, dy;
    bool accepted;
  };
  const Case cases[] = {
      {1'000'000, 0, true},
      {-1'000'000.9, 0, true},
      {1'000'001, 0, false},
      {0, -1e300, false},
      {std::numeric_limits<double>::infinity(), 0, false},
      {0, std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const auto& c : cases) {
    PointerState state;
    state.move_remainder_x = 0.5;
    state.scroll_remainder_y = -0.25;
    std::size_t count = 0;
    ReportSender counting = [&](std::span<const std::uint8_t>) {
      ++count;
      return support::ok();
    };
    auto status = move(state, c.dx, c.dy, counting);
    EXPECT_EQ(status.has_value(), c.accepted) << c.dx << " " << c.dy;
    if (!c.accepted) {
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(state.move_remainder_x, 0.5);
      EXPECT_FALSE(scroll(state, c.dx, c.dy, 1, counting));
      EXPECT_EQ(state.scroll_remainder_y, -0.25);
    } else {
      EXPECT_EQ(count, 7875u);  // ceil(1,000,000 / 127)
    }
  }
  PointerState coarse;
  EXPECT_TRUE(scroll(coarse, 0, 48'000'000, 48, [](std::span<const std::uint8_t>) { return support::ok(); }));
  EXPECT_FALSE(scroll(coarse, 0, 48'000'049, 48, [](std::span<const std::uint8_t>) { return support::ok(); }));
}

TEST(KeelhidKeyboard, Reports) {
  struct Case {
    std::optional<std::uint8_t> modifiers;
    std::optional<std::vector<std::uint8_t>> keys;
    const char* hex;
  };
  const Case cases[] = {
      {2, std::vector<std::uint8_t>{4, 5}, "010200040500000000"},
      {std::nullopt, std::nullopt, "010000000000000000"},
      {0xFF, std::vector<std::uint8_t>{}, "01ff00000000000000"},
      {0, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, "010000010203040506"},
      {0, std::vector<std::uint8_t>{4, 4, 0, 9}, "010000040400090000"},
  };
  for (const auto& c : cases) {
    HelperCommand cmd = command("keyboard");
    cmd.modifiers = c.modifiers;
    cmd.keys = c.keys;
    EXPECT_EQ(hex(keyboard_report(cmd)), c.hex);
  }
  struct Usage {
    std::optional<std::uint16_t> usage;
    const char* hex;
  };
  for (const auto& u : {Usage{233, "02e900"}, Usage{std::nullopt, "020000"}, Usage{0x3FF, "02ff03"},
                        Usage{0xFFFF, "02ffff"}, Usage{0x0400, "020004"}}) {
    HelperCommand cmd = command("consumer");
    cmd.usage = u.usage;
    EXPECT_EQ(hex(consumer_report(cmd)), u.hex);
  }
}

TEST(KeelhidGamepad, ButtonsDpadAndTriggerBits) {
  struct Case {
    std::optional<std::vector<std::string>> buttons;
    std::optional<double> left_trigger, right_trigger;
    const char* first3;  // button bytes
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "000000"},
      {V{"a"}, std::nullopt, std::nullopt, "010000"},
      {V{"dpad_up", "dpad_down", "a"}, std::nullopt, std::nullopt, "010000"},
      {V{"dpad_up", "dpad_left", "dpad_right"}, std::nullopt, std::nullopt, "001000"},
      {V{"dpad_left", "dpad_right", "dpad_up", "dpad_down"}, std::nullopt, std::nullopt, "000000"},
      {V{"dpad_down", "dpad_right"}, std::nullopt, std::nullopt, "00a000"},
      {V{"reserved"}, std::nullopt, std::nullopt, "000002"},
      {V{"guide", "reserved"}, std::nullopt, std::nullopt, "000003"},
      {V{"a", "a", "A", "unknown", ""}, std::nullopt, std::nullopt, "010000"},
      {V{"back", "start", "left_stick", "right_stick"}, std::nullopt, std::nullopt, "000f00"},
      {V{"left_trigger"}, std::nullopt, std::nullopt, "400000"},
      {std::nullopt, 0.00001, std::nullopt, "400000"},
      {std::nullopt, -0.3, 0.0, "000000"},
      {std::nullopt, std::nullopt, 1.5, "800000"},
      {V{"x", "y", "left_bumper", "right_bumper"}, std::nullopt, std::nullopt, "3c0000"},
  };
  for (const auto& c : cases) {
    HelperCommand cmd = command("gamepad");
    cmd.buttons = c.buttons;
    cmd.left_trigger = c.left_trigger;
    cmd.right_trigger = c.right_trigger;
    EXPECT_EQ(hex(gamepad_report(cmd)).substr(0, 6), c.first3);
  }
}

TEST(KeelhidGamepad, AxesAreClampedScaledNegatedAndRounded) {
  struct Case {
    const char* what;
    HelperCommand cmd;
    const char* axes;  // bytes 3..14
  };
  auto with = [](auto set) {
    HelperCommand c = command("gamepad");
    set(c);
    return c;
  };
  const Case cases[] = {
      {"neutral", with([](auto&) {}), "000000000000000000000000"},
      {"leftX 0.5", with([](auto& c) { c.left_x = 0.5; }), "004000000000000000000000"},
      {"leftY 0.5 is negated", with([](auto& c) { c.left_y = 0.5; }), "000000c00000000000000000"},
      {"leftX -1.2 clamps", with([](auto& c) { c.left_x = -1.2; }), "018000000000000000000000"},
      {"leftX -1", with([](auto& c) { c.left_x = -1; }), "018000000000000000000000"},
      {"rightX 7 clamps", with([](auto& c) { c.right_x = 7; }), "00000000ff7f000000000000"},
      {"rightY -3 gives +32767", with([](auto& c) { c.right_y = -3; }), "000000000000ff7f00000000"},
      {"leftTrigger tiny rounds to 0", with([](auto& c) { c.left_trigger = 0.00001; }), "000000000000000000000000"},
      {"leftTrigger negative", with([](auto& c) { c.left_trigger = -0.3; }), "000000000000000000000000"},
      {"rightTrigger 1.5 clamps", with([](auto& c) { c.right_trigger = 1.5; }), "00000000000000000000ff7f"},
      {"leftTrigger 0.5 rounds half up", with([](auto& c) { c.left_trigger = 0.5; }), "000000000000000000400000"},
      {"leftX -0.5 rounds half away from zero", with([](auto& c) { c.left_x = -0.5; }), "00c000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(gamepad_report(c.cmd)).substr(6), c.axes) << c.what;

  EXPECT_EQ(axis(std::nullopt), 0);
  EXPECT_EQ(axis(-1e300), -32767);
  EXPECT_EQ(axis(1e300), 32767);
  EXPECT_EQ(axis(0.5), 16384);  // 16383.5 rounds away from zero
  EXPECT_EQ(axis(-0.5), -16384);
}
