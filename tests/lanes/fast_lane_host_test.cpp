// The companion's fast-lane host: trackpad records reach the trackpad worker as the events
// their "trackpad.event" messages stand for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "lanes/fast_lane_host.h"
#include "fixtures/paired_state.h"
#include "trackpad/event.h"
#include "transport_security/fast_lane.h"

using nlohmann::json;
using transport_security::FastLaneTrackpadRecord;

namespace {

const std::string kPhone(64, 'a');

// Every trackpad kind with the values the lane lets through, at their limits.
const std::vector<FastLaneTrackpadRecord> kRecords = {
    {1, 10000.0f, -3.0f, 2, 0},   // contact, two fingers
    {1, 0.0f, 0.0f, 0, 0},        // contact lifted
    {1, -0.25f, 7.5f, 255, 0},    // contact, many fingers, a release velocity
    {2, 0.1f, -10000.0f, 1, 0},   // move
    {2, -0.0f, 1e-30f, 0, 0},     // move, signed zero and a tiny value
    {3, 1.5f, 2.5f, 2, 0},        // scroll, natural not given
    {3, -1.5f, 0.0f, 2, 1},       // scroll, natural on
    {3, 0.0f, -2.5f, 3, 2},       // scroll, natural off
    {7, -1.0f, 0.0f, 3, 0},       // system gesture left
    {7, 0.0f, 0.0f, 3, 0},        // system gesture right
    {7, -0.0f, 5.0f, 4, 0},       // minus zero is not below zero: right
};

TEST(FastLaneHost, ATrackpadRecordBecomesTheEventItsMessageReadsAs) {
  for (std::uint64_t seq : {std::uint64_t{1}, std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    for (const auto& r : kRecords) {
      const json message = transport_security::fast_lane_message({seq, r});
      SCOPED_TRACE(message.dump());
      auto read = trackpad::read_trackpad_event(message);
      ASSERT_TRUE(read) << read.error();
      const auto event = lanes::fast_lane_trackpad_event(r, seq);
      EXPECT_EQ(event, *read);
      // Signed zeros compare equal; the sign must still be the one the message carries.
      if (const auto* m = std::get_if<trackpad::MoveEvent>(&event.body)) {
        EXPECT_EQ(std::signbit(m->dx), std::signbit(std::get<trackpad::MoveEvent>(read->body).dx));
      }
    }
  }
}

TEST(FastLaneHost, PairedCheckAndTrackpadHandOnThroughTheCompanionState) {
  fixtures::PairedState t;
  t.pair(kPhone, "phone");
  auto host = lanes::companion_fast_lane_host(t.state);
  EXPECT_TRUE(host->is_paired(kPhone));
  EXPECT_FALSE(host->is_paired(std::string(64, 'b')));

  // The trackpad double reads what it is handed as JSON: the event's JSON form arrives.
  const FastLaneTrackpadRecord move{2, 1.25f, -0.5f, 1, 0};
  ASSERT_TRUE(host->handle_trackpad(move, 41, kPhone));
  auto events = t.trackpad->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].token, kPhone);
  EXPECT_EQ(events[0].message, (json{{"event", "move"}, {"dx", 1.25}, {"dy", -0.5}, {"seq", 41}}));

  t.trackpad->fail_with("trackpad worker unavailable: gone");
  auto failed = host->handle_trackpad(move, 42, kPhone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "trackpad worker unavailable: gone");

  // The features stop: the host answers with their own sentences, and so does a host made
  // when they are gone.
  t.attached.stop();
  auto host_without = lanes::companion_fast_lane_host(t.state);
  for (auto* lane_host : {host.get(), host_without.get()}) {
    auto missing = lane_host->handle_trackpad(move, 43, kPhone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), trackpad::kWorkerNotRunning);
    auto no_controller = lane_host->handle_gamepad(json{{"seq", 1}}, kPhone);
    ASSERT_FALSE(no_controller);
    EXPECT_EQ(no_controller.error(), gamepad::kWorkerUnavailable);
  }
}

}  // namespace
