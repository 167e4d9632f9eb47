// The output-volume wrapper and its change channel against the simulated audio property store.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "macos_volume/macos_volume.h"
#include "platform/coreaudio.h"
#include "platform/journal.h"
#include "platform/sim.h"

namespace {

using nlohmann::json;

json property(const char* selector, std::uint32_t element, double value, bool settable = true) {
  return {{"selector", selector}, {"scope", "outp"}, {"element", element}, {"value", value}, {"settable", settable}};
}

json device(std::uint32_t id, json properties) { return {{"id", id}, {"properties", std::move(properties)}}; }

// The output volume of a fresh simulated Mac with these devices, started after the seed.
std::shared_ptr<macos_volume::OutputVolume> seed_audio(json devices, std::uint32_t default_device = 41) {
  platform::sim_reset({{"audio", {{"defaultOutputDevice", default_device}, {"devices", std::move(devices)}}}});
  auto volume = macos_volume::OutputVolume::start();
  EXPECT_TRUE(volume) << volume.error();
  platform::journal_clear();
  return volume ? *volume : nullptr;
}

json two_channels(double left, double right) {
  return json::array({device(41, json::array({property("volm", 1, left), property("volm", 2, right),
                                              property("mute", 1, 0), property("mute", 2, 0)}))});
}

struct Set {
  std::uint32_t element;
  std::string selector;
  double value;
};

std::vector<Set> sets() {
  std::vector<Set> out;
  for (const auto& e : platform::journal_entries("coreaudio.set_property")) {
    EXPECT_EQ(e["object"], 41);
    EXPECT_EQ(e["scope"], "outp");
    out.push_back({e["element"].get<std::uint32_t>(), e["selector"].get<std::string>(), e["value"].get<double>()});
  }
  return out;
}

// Values are 32-bit floats, journaled widened.
void expect_sets(const std::vector<Set>& got, const std::vector<Set>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].element, want[i].element) << i;
    EXPECT_EQ(got[i].selector, want[i].selector) << i;
    EXPECT_NEAR(got[i].value, want[i].value, 1e-6) << i;
  }
}

bool wait_changed(const macos_volume::Receiver& rx) {
  for (int i = 0; i < 500; ++i) {
    if (rx.has_changed()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(OutputVolume, ChannelsStepTogetherKeepingTheirBalance) {
  std::shared_ptr<macos_volume::OutputVolume> v;
  struct Case {
    double left, right;
    const char* word;
    double want_left, want_right;
    std::int32_t percent;
  };
  const Case cases[] = {
      {0.30, 0.60, "volume_up", 0.34, 0.68, 68},
      {0.30, 0.60, "volume_down", 0.26, 0.52, 52},
      {0.97, 0.97, "volume_up", 1.0, 1.0, 100},
      {0.05, 0.05, "volume_down", 0.0, 0.0, 0},
      {0.0, 0.0, "volume_up", 0.08, 0.08, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " from " + std::to_string(c.left) + "/" + std::to_string(c.right));
    v = seed_audio(two_channels(c.left, c.right));
    EXPECT_EQ(v->percent(), static_cast<std::int32_t>(std::round(std::max(c.left, c.right) * 100)));
    EXPECT_TRUE(v->command(c.word));
    expect_sets(sets(), {{1, "volm", c.want_left}, {2, "volm", c.want_right}});
    EXPECT_EQ(v->percent(), c.percent);
  }
}

TEST(OutputVolume, ThePreferredControlIsTheOnlyOneChanged) {
  std::shared_ptr<macos_volume::OutputVolume> v;
  // The virtual main volume wins over element 0 and the channels; element 0 over the channels.
  v = seed_audio(json::array({device(41, json::array({property("vmvc", 0, 0.5), property("volm", 0, 0.2), property("volm", 1, 0.9)}))}));
  EXPECT_EQ(v->percent(), 50);
  EXPECT_TRUE(v->command("volume_up"));
  expect_sets(sets(), {{0, "vmvc", 0.58}});

  v = seed_audio(json::array({device(41, json::array({property("volm", 0, 0.2), property("volm", 1, 0.9)}))}));
  EXPECT_EQ(v->percent(), 20);
  EXPECT_TRUE(v->command("volume_down"));
  expect_sets(sets(), {{0, "volm", 0.12}});
}

TEST(OutputVolume, MuteTogglesEveryControlAndAPartlyMutedDeviceBecomesMuted) {
  std::shared_ptr<macos_volume::OutputVolume> v;
  json props = json::array({property("volm", 1, 0.4), property("mute", 1, 1), property("mute", 2, 0)});
  v = seed_audio(json::array({device(41, props)}));
  EXPECT_TRUE(v->command("mute"));
  expect_sets(sets(), {{1, "mute", 1}, {2, "mute", 1}});
  platform::journal_clear();
  EXPECT_TRUE(v->command("mute"));
  expect_sets(sets(), {{1, "mute", 0}, {2, "mute", 0}});
  // Muting leaves the percentage alone.
  EXPECT_EQ(v->percent(), 40);
}

TEST(OutputVolume, RefusalsChangeNothing) {
  std::shared_ptr<macos_volume::OutputVolume> v;
  // No volume controls: steps refused, the volume unknown.
  v = seed_audio(json::array({device(41, json::array({property("mute", 0, 0)}))}));
  EXPECT_EQ(v->percent(), -1);
  EXPECT_FALSE(v->command("volume_up"));
  EXPECT_FALSE(v->command("volume_down"));
  // No mute control: mute refused.
  v = seed_audio(two_channels(0.3, 0.6));
  EXPECT_FALSE(v->command(7));
  EXPECT_FALSE(v->command("play_pause"));
  EXPECT_FALSE(v->command(""));
  // A control that cannot be set, or a failed settable question: nothing is written.
  v = seed_audio(json::array({device(41, json::array({property("volm", 1, 0.3), property("volm", 2, 0.6, false)}))}));
  EXPECT_FALSE(v->command("volume_up"));
  EXPECT_TRUE(platform::journal_entries("coreaudio.set_property").empty());
  v = seed_audio(two_channels(0.3, 0.6));
  platform::sim_fail("coreaudio.is_settable", "no", 1);
  EXPECT_FALSE(v->command("volume_up"));
  EXPECT_TRUE(platform::journal_entries("coreaudio.set_property").empty());
  EXPECT_EQ(v->percent(), 60);
  // No default output device at all.
  v = seed_audio(json::array(), 0);
  EXPECT_EQ(v->percent(), -1);
  EXPECT_FALSE(v->command("mute"));
  EXPECT_TRUE(platform::journal_entries("coreaudio.set_property").empty());
}

TEST(OutputVolume, AFailedWriteMakesTheAnswerFalseButTheOtherControlsStillChange) {
  std::shared_ptr<macos_volume::OutputVolume> v;
  v = seed_audio(two_channels(0.3, 0.6));
  platform::sim_fail("coreaudio.set_property", "write failed", 1);
  EXPECT_FALSE(v->command("volume_up"));
  expect_sets(sets(), {{2, "volm", 0.68}});
}

TEST(OutputVolume, AnUnreadableVolumeIsUnknown) {
  std::shared_ptr<macos_volume::OutputVolume> v;
  v = seed_audio(json::array({device(41, json::array({property("volm", 1, 1.5)}))}));  // outside 0..1
  EXPECT_EQ(v->percent(), -1);
  EXPECT_FALSE(v->command("volume_down"));
}

TEST(OutputVolume, SubscribersFollowDeviceSwitchesAndOutsideChanges) {
  platform::sim_reset({{"audio",
                        {{"defaultOutputDevice", 41},
                         {"devices", json::array({device(41, json::array({property("volm", 0, 0.3)})),
                                                  device(42, json::array({property("volm", 0, 0.9)})),
                                                  device(43, json::array({property("mute", 0, 0)}))})}}}});
  auto started = macos_volume::OutputVolume::start();
  ASSERT_TRUE(started) << started.error();
  auto v = *started;
  macos_volume::Receiver rx = v->subscribe();
  ASSERT_EQ(v->percent(), 30);
  (void)rx.borrow_and_update();
  // The default device switches: no command, the percentage follows.
  platform::coreaudio::set_default_output_device(42);
  ASSERT_TRUE(wait_changed(rx));
  EXPECT_EQ(rx.borrow_and_update(), std::optional<std::uint8_t>(90));
  // Someone else changes the volume: the listener refreshes.
  ASSERT_TRUE(platform::coreaudio::set_float(42, {platform::coreaudio::kVolumeScalar, platform::coreaudio::kScopeOutput, 0}, 0.25f));
  ASSERT_TRUE(wait_changed(rx));
  EXPECT_EQ(rx.borrow_and_update(), std::optional<std::uint8_t>(25));
  // A device without a readable volume: none.
  platform::coreaudio::set_default_output_device(43);
  ASSERT_TRUE(wait_changed(rx));
  EXPECT_EQ(rx.borrow_and_update(), std::nullopt);
  // Values outside 0..100 also read as none, and an unchanged value wakes nobody.
  v->changed(-1);
  EXPECT_FALSE(rx.has_changed());
  v->changed(101);
  EXPECT_FALSE(rx.has_changed());
  // Once stopped: no listener reaches it, the volume reads unknown, commands are refused, and
  // the receiver outlives it.
  v->stop();
  v->stop();
  platform::journal_clear();
  platform::coreaudio::set_default_output_device(42);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(v->percent(), -1);
  EXPECT_EQ(v->current(), std::nullopt);
  EXPECT_FALSE(v->command("volume_up"));
  EXPECT_TRUE(platform::journal_entries("coreaudio.set_property").empty());
  v.reset();
  EXPECT_EQ(rx.borrow_and_update(), std::nullopt);
}

// Each output volume has its own channel and its own queue: a second one sees the machine as
// it is, and stopping one leaves the other working.
TEST(OutputVolume, EachStartHasItsOwnChannelAndQueue) {
  platform::sim_reset({{"audio", {{"defaultOutputDevice", 41}, {"devices", two_channels(0.3, 0.6)}}}});
  auto first = macos_volume::OutputVolume::start();
  ASSERT_TRUE(first) << first.error();
  macos_volume::Receiver first_rx = (*first)->subscribe();
  EXPECT_EQ(first_rx.borrow_and_update(), std::optional<std::uint8_t>(60));
  (*first)->stop();
  auto second = macos_volume::OutputVolume::start();
  ASSERT_TRUE(second) << second.error();
  macos_volume::Receiver second_rx = (*second)->subscribe();
  EXPECT_EQ(second_rx.borrow_and_update(), std::optional<std::uint8_t>(60));
  platform::journal_clear();
  EXPECT_TRUE((*second)->command("volume_up"));
  expect_sets(sets(), {{1, "volm", 0.34}, {2, "volm", 0.68}});
  ASSERT_TRUE(wait_changed(second_rx));
  EXPECT_EQ(second_rx.borrow_and_update(), std::optional<std::uint8_t>(68));
  EXPECT_FALSE(first_rx.has_changed());
}

}  // namespace
