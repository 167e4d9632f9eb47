// Input from linked computers on the simulated Mac.
//
// One received pointer message (a parsed "computer.pointer" value: its checks, the topology
// clamp, the warp, the held-button look-up, the move event built, marked and posted) beside the
// bare warp and post of the same points. Both alternate between two points and post into the
// simulated seat's in-memory journal, as every posted event does.
//
// A 16 KiB native gesture (a dock swipe whose serialised form is 16,376 bytes) encoded into its
// message and decoded back to an event, beside a bare base64 round trip (OpenSSL's block encoder
// and decoder) of the same bytes into fresh buffers; and, without a goal, the simulated seat's
// own share of that path (its event data written and read back).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bench/goals.h"
#include "computer_control/input_receiver.h"
#include "computer_gesture/computer_gesture.h"
#include "platform/cg.h"
#include "platform/journal.h"
#include "platform/sim.h"

namespace {

namespace cg = platform::cg;
using nlohmann::json;

constexpr double kPointerGoal = 3.0;
constexpr double kGestureGoal = 1.5;

const cg::Point kPoints[2] = {{480, 540}, {1440, 540}};

void BM_ReceivedPointerMessage(benchmark::State& st) {
  platform::sim_reset();
  computer_control::InputReceiver::Options options;
  options.keyboard_ready_without_input = [] { return true; };
  computer_control::InputReceiver receiver(std::move(options));
  const json messages[2] = {{{"type", "computer.pointer"}, {"x", 0.25}, {"y", 0.5}},
                            {{"type", "computer.pointer"}, {"x", 0.75}, {"y", 0.5}}};
  std::size_t i = 0;
  for (auto _ : st) {
    auto result = receiver.receive_input(messages[i ^= 1], "remote:B");
    if (!result) st.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  platform::journal_clear();
}

void BM_BareWarpAndPost(benchmark::State& st) {
  platform::sim_reset();
  std::size_t i = 0;
  for (auto _ : st) {
    const cg::Point p = kPoints[i ^= 1];
    if (cg::warp_mouse_cursor_position(p) != 0) st.SkipWithError("warp refused");
    auto event = cg::create_mouse_event(nullptr, cg::EventType::MouseMoved, p, cg::MouseButton::Left);
    if (!event) st.SkipWithError("no event");
    benchmark::DoNotOptimize(cg::post(cg::TapLocation::Hid, *event));
  }
  platform::journal_clear();
}

// A dock swipe padded with integer fields to just under 16 KiB serialised.
cg::Event large_gesture() {
  cg::Event e;
  e.type = cg::EventType::DockGesture;
  cg::set_integer_field(e, cg::EventField::GestureHidType, 23);
  cg::set_integer_field(e, cg::EventField::GesturePhase, 2);
  std::uint32_t field = 1000;
  while (cg::event_create_data(e)->size() + 12 <= computer_gesture::kMaxGestureBytes)
    cg::set_integer_field(e, static_cast<cg::EventField>(field++), 0x0123456789abcdefLL + field);
  return e;
}

void BM_Gesture16KiBEncodedAndDecoded(benchmark::State& st) {
  const cg::Event gesture = large_gesture();
  st.counters["bytes"] = static_cast<double>(cg::event_create_data(gesture)->size());
  for (auto _ : st) {
    auto message = computer_gesture::encode(gesture);
    if (!message) st.SkipWithError(message.error().c_str());
    auto event = computer_gesture::decode(*message);
    if (!event) st.SkipWithError(event.error().c_str());
    benchmark::DoNotOptimize(event);
  }
}

void BM_Base64RoundTrip16KiB(benchmark::State& st) {
  const auto bytes = *cg::event_create_data(large_gesture());
  for (auto _ : st) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    std::vector<std::uint8_t> back(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
}

// The simulated seat's share of the gesture path: its serialisation of the same event and the
// rebuild from those bytes, reported beside the reference without a goal of its own.
void BM_SeatEventDataRoundTrip16KiB(benchmark::State& st) {
  const cg::Event gesture = large_gesture();
  for (auto _ : st) {
    auto data = cg::event_create_data(gesture);
    if (!data) st.SkipWithError(data.error().c_str());
    auto event = cg::event_create_from_data(*data);
    if (!event) st.SkipWithError(event.error().c_str());
    benchmark::DoNotOptimize(event);
  }
}

BENCHMARK(BM_ReceivedPointerMessage)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_BareWarpAndPost)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Gesture16KiBEncodedAndDecoded)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Base64RoundTrip16KiB)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_SeatEventDataRoundTrip16KiB)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

BENCH_MAIN(bench::ratio("one received pointer message", bench::time_of("BM_ReceivedPointerMessage"),
                        "a bare warp and post of the same point", bench::time_of("BM_BareWarpAndPost"), kPointerGoal),
           bench::ratio("a 16 KiB native gesture encoded and decoded",
                        bench::time_of("BM_Gesture16KiBEncodedAndDecoded"), "a bare base64 round trip of its bytes",
                        bench::time_of("BM_Base64RoundTrip16KiB"), kGestureGoal),
           bench::ratio("of which the seat's event data written and read back",
                        bench::time_of("BM_SeatEventDataRoundTrip16KiB"), "a bare base64 round trip of its bytes",
                        bench::time_of("BM_Base64RoundTrip16KiB")))
