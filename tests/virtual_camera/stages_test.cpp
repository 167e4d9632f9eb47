// The camera's decode chain stage by stage: the intake, the decoder, the turn and the frame
// sink, each on its own with a recording sink after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/stage_recorder.h"
#include "support/clock.h"
#include "virtual_camera/camera_stages.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using fixtures::Events;
using fixtures::Recorder;
using virtual_camera::BgraPicture;

// ---- The intake ---------------------------------------------------------------------------------

const Bytes kUnit = {0, 0, 0, 1, 0x65, 0x88};

// An access unit's bytes live only while the intake hands it on: the recorder keeps a copy.
struct KeptUnit {
  explicit KeptUnit(const virtual_camera::AccessUnit& unit)
      : bytes(unit.bytes.begin(), unit.bytes.end()), epoch(unit.epoch), queued(unit.queued), taken(unit.taken) {}
  Bytes bytes;
  std::uint64_t epoch;
  virtual_camera::Instant queued, taken;
};
using UnitRecorder = Recorder<virtual_camera::AccessUnit, KeptUnit>;

TEST(CameraIntake, EachUnitGoesOnOrBreaksTheChain) {
  struct Case {
    const char* what;
    int epoch_offset;  // the job's epoch against the chain's
    std::chrono::milliseconds age;
    bool opens = true;
    bool takes = true;
    Events log;
    std::uint64_t epoch_step;
    bool recovery;
    std::uint64_t resets;
  };
  const std::vector<Case> cases = {
      {"a fresh unit opens the chain and goes on", 0, 0ms, true, true, {"open decoder", "push decoder"}, 0, false, 0},
      {"a unit of an old epoch is passed over", -1, 0ms, true, true, {}, 0, false, 0},
      {"a unit that waited over 100 ms restarts the chain", 0, 150ms, true, true, {}, 1, true, 1},
      {"a chain that cannot open restarts, the unit is lost", 0, 0ms, false, true, {"open decoder"}, 1, true, 0},
      {"a failed push closes the chain and restarts it", 0, 0ms, true, false,
       {"open decoder", "push decoder", "close decoder"}, 1, true, 0},
  };
  for (const auto& c : cases) {
    virtual_camera::JobQueue queue;
    virtual_camera::ChainState chain;
    virtual_camera::StatusRecord status;
    chain.epoch = 5;
    chain.waiting_for_keyframe = false;
    Events log;
    UnitRecorder decoder("decoder", log);
    decoder.open_ok = c.opens;
    decoder.push_ok = c.takes;
    virtual_camera::UnitIntake intake(queue, chain, status, 20ms);
    intake.add_sink(decoder);
    const auto queued = support::steady_now() - c.age;
    ASSERT_EQ(queue.try_push({kUnit, queued, static_cast<std::uint64_t>(5 + c.epoch_offset)}),
              virtual_camera::JobQueue::Offer::queued);
    EXPECT_TRUE(intake.turn()) << c.what;
    EXPECT_EQ(log, c.log) << c.what;
    EXPECT_EQ(chain.epoch.load(), 5 + c.epoch_step) << c.what;
    EXPECT_EQ(chain.recovery_requested.load(), c.recovery) << c.what;
    EXPECT_EQ(chain.waiting_for_keyframe.load(), c.epoch_step != 0) << c.what;
    EXPECT_EQ(status.record.queue_resets, c.resets) << c.what;
    if (log.size() >= 2) {
      ASSERT_EQ(decoder.items.size(), 1u) << c.what;
      const auto& unit = decoder.items[0];
      EXPECT_EQ(unit.bytes, kUnit) << c.what;
      EXPECT_EQ(unit.epoch, 5u) << c.what;
      EXPECT_EQ(unit.queued, queued) << c.what;
      EXPECT_GE(unit.taken, queued) << c.what;
    }
  }
}

TEST(CameraIntake, AQuietSpellAndTheQueuesEndCloseTheChain) {
  virtual_camera::JobQueue queue;
  virtual_camera::ChainState chain;
  virtual_camera::StatusRecord status;
  Events log;
  UnitRecorder decoder("decoder", log);
  virtual_camera::UnitIntake intake(queue, chain, status, 20ms);
  intake.add_sink(decoder);

  EXPECT_TRUE(intake.turn()) << "nothing came: a quiet spell";
  EXPECT_TRUE(log.empty()) << "a chain never opened is not closed";
  ASSERT_EQ(queue.try_push({kUnit, support::steady_now(), 1}), virtual_camera::JobQueue::Offer::queued);
  chain.waiting_for_keyframe = false;
  EXPECT_TRUE(intake.turn());
  ASSERT_TRUE(queue.try_push({kUnit, support::steady_now(), 1}) == virtual_camera::JobQueue::Offer::queued);
  EXPECT_TRUE(intake.turn());
  EXPECT_EQ(log, (Events{"open decoder", "push decoder", "push decoder"})) << "opened once";
  EXPECT_TRUE(intake.turn()) << "quiet again";
  EXPECT_EQ(log.back(), "close decoder");
  EXPECT_TRUE(chain.waiting_for_keyframe) << "the next unit must be a keyframe";
  EXPECT_FALSE(chain.recovery_requested) << "idling asks for nothing";
  EXPECT_EQ(chain.epoch.load(), 1u);

  ASSERT_EQ(queue.try_push({kUnit, support::steady_now(), 1}), virtual_camera::JobQueue::Offer::queued);
  EXPECT_TRUE(intake.turn());
  EXPECT_EQ(log, (Events{"open decoder", "push decoder", "push decoder", "close decoder", "open decoder",
                         "push decoder"}))
      << "the next unit opens it again";
  queue.close();
  EXPECT_FALSE(intake.turn()) << "the queue closed";
  EXPECT_EQ(log.back(), "close decoder");
  EXPECT_EQ(queue.try_push({kUnit, support::steady_now(), 1}), virtual_camera::JobQueue::Offer::closed);
}

// ---- The decoder --------------------------------------------------------------------------------

// Decodes by the script: the status to give, and the picture's size when it gives one.
struct DecoderScript {
  int status = virtual_camera::kDecodedPicture;
  std::uint32_t width = 4, height = 2;
  bool wrong_size = false;
  int made = 0;
  std::vector<Bytes> seen{};
};

class ScriptedDecoder final : public virtual_camera::H264Decoder {
 public:
  explicit ScriptedDecoder(DecoderScript& script) : script_(script) {}
  int decode(std::span<const std::uint8_t> unit, BgraPicture& picture) override {
    script_.seen.emplace_back(unit.begin(), unit.end());
    if (script_.status != virtual_camera::kDecodedPicture) return script_.status;
    picture.width = script_.width;
    picture.height = script_.height;
    picture.pixels.assign(std::size_t(script_.width) * script_.height * 4 + (script_.wrong_size ? 1 : 0), 0x33);
    return virtual_camera::kDecodedPicture;
  }

 private:
  DecoderScript& script_;
};

virtual_camera::AccessUnit unit_of(std::uint64_t epoch, std::chrono::milliseconds waited = 3ms) {
  const auto taken = support::steady_now();
  return {kUnit, epoch, taken - waited, taken};
}

TEST(CameraDecoder, EachUnitGivesAPictureNothingOrAFailure) {
  struct Case {
    const char* what;
    DecoderScript script;
    bool can_make = true;
    std::uint64_t unit_epoch = 3;  // the chain's epoch is 3
    bool sink_takes = true;
    bool went_on;
    std::size_t pictures;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"a picture goes on", {}, true, 3, true, true, 1, std::nullopt},
      {"no picture yet", {.status = virtual_camera::kNoPicture}, true, 3, true, true, 0, std::nullopt},
      {"a codec error", {.status = -12909}, true, 3, true, true, 0, "Native camera decode failed: 0xffffcd93"},
      {"out of memory", {.status = virtual_camera::kOutOfMemory}, true, 3, true, true, 0,
       "Native camera decode failed: 0xfffffffe"},
      {"a picture of no width", {.width = 0}, true, 3, true, true, 0,
       "VideoToolbox returned an invalid BGRA camera frame"},
      {"a picture whose bytes do not fit its size", {.wrong_size = true}, true, 3, true, true, 0,
       "VideoToolbox returned an invalid BGRA camera frame"},
      {"no decoder can be made", {}, false, 3, true, true, 0, "Could not allocate the camera decoder"},
      {"the chain broke while it decoded: the picture is late", {}, true, 2, true, true, 0, std::nullopt},
      {"the sink refuses the picture: the chain stops", {}, true, 3, false, false, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    DecoderScript script = c.script;
    virtual_camera::ChainState chain;
    virtual_camera::StatusRecord status;
    chain.epoch = 3;
    chain.waiting_for_keyframe = false;
    Events log;
    Recorder<BgraPicture> turn("turn", log);
    turn.push_ok = c.sink_takes;
    virtual_camera::DecodeStage decode(
        [&]() -> std::unique_ptr<virtual_camera::H264Decoder> {
          ++script.made;
          if (!c.can_make) return nullptr;
          return std::make_unique<ScriptedDecoder>(script);
        },
        chain, status);
    decode.add_sink(turn);
    ASSERT_TRUE(decode.open()) << c.what;
    EXPECT_EQ(decode.push(unit_of(c.unit_epoch, 7ms)), c.went_on) << c.what;
    ASSERT_EQ(turn.items.size(), c.pictures) << c.what;
    if (c.pictures) {
      EXPECT_EQ(turn.items[0].width, c.script.width) << c.what;
      EXPECT_EQ(turn.items[0].pixels.size(), std::size_t(c.script.width) * c.script.height * 4) << c.what;
    }
    EXPECT_EQ(status.record.last_error, c.error) << c.what;
    EXPECT_EQ(status.record.decode_failures, c.error ? 1u : 0u) << c.what;
    EXPECT_EQ(chain.epoch.load(), c.error ? 4u : 3u) << c.what;
    EXPECT_EQ(chain.recovery_requested.load(), c.error.has_value()) << c.what;
    EXPECT_EQ(chain.waiting_for_keyframe.load(), c.error.has_value()) << c.what;
    EXPECT_NEAR(status.record.last_queue_ms, 7.0, 0.001) << c.what;
    EXPECT_GE(status.record.last_decode_ms, 0.0) << c.what;
    EXPECT_EQ(status.record.queue_resets, 0u) << c.what;
    decode.close();
    EXPECT_EQ(log.back(), "close turn") << c.what;
  }
}

TEST(CameraDecoder, AFreshDecoderForEachEpochEachOpeningAndAfterAFailure) {
  DecoderScript script;
  virtual_camera::ChainState chain;
  virtual_camera::StatusRecord status;
  Events log;
  Recorder<BgraPicture> turn("turn", log);
  virtual_camera::DecodeStage decode(
      [&] {
        ++script.made;
        return std::make_unique<ScriptedDecoder>(script);
      },
      chain, status);
  decode.add_sink(turn);
  ASSERT_TRUE(decode.open());
  const std::uint64_t first = chain.epoch.load();
  decode.push(unit_of(first));
  decode.push(unit_of(first));
  EXPECT_EQ(script.made, 1) << "one decoder serves an epoch";
  chain.epoch = first + 1;
  decode.push(unit_of(first + 1));
  EXPECT_EQ(script.made, 2) << "a new epoch";
  decode.close();
  ASSERT_TRUE(decode.open());
  decode.push(unit_of(first + 1));
  EXPECT_EQ(script.made, 3) << "a new opening";
  script.status = -1094995529;
  decode.push(unit_of(first + 1));
  script.status = virtual_camera::kDecodedPicture;
  decode.push(unit_of(chain.epoch.load()));
  EXPECT_EQ(script.made, 4) << "after a failure";
  EXPECT_EQ(turn.items.size(), 5u);
  EXPECT_EQ(log, (Events{"open turn", "push turn", "push turn", "push turn", "close turn", "open turn", "push turn",
                         "push turn"}));
}

TEST(CameraDecoder, ItOpensOnlyWhenWhatComesAfterItOpens) {
  DecoderScript script;
  virtual_camera::ChainState chain;
  virtual_camera::StatusRecord status;
  Events log;
  Recorder<BgraPicture> turn("turn", log);
  turn.open_ok = false;
  virtual_camera::DecodeStage decode([&] { return std::make_unique<ScriptedDecoder>(script); }, chain, status);
  decode.add_sink(turn);
  EXPECT_FALSE(decode.open());
  decode.close();
  EXPECT_EQ(log, Events{"open turn"}) << "a sink that did not open is not closed";
}

// ---- The turn -----------------------------------------------------------------------------------

BgraPicture picture_of(std::uint32_t width, std::uint32_t height) {
  BgraPicture p;
  p.width = width;
  p.height = height;
  p.pixels.resize(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = std::uint8_t(i);
  return p;
}

TEST(CameraTurn, PicturesTurnByTheSourcesRotation) {
  struct Case {
    const char* what;
    std::uint32_t rotation;
    BgraPicture picture;
    bool sink_takes = true;
    bool went_on;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // of the picture handed on
  };
  const std::vector<Case> cases = {
      {"no rotation: as it is", 0, picture_of(3, 2), true, true, std::pair{3u, 2u}},
      {"90 degrees", 90, picture_of(3, 2), true, true, std::pair{2u, 3u}},
      {"180 degrees", 180, picture_of(3, 2), true, true, std::pair{3u, 2u}},
      {"270 degrees", 270, picture_of(3, 2), true, true, std::pair{2u, 3u}},
      {"a side over 4096 cannot turn: dropped", 90, picture_of(4097, 1), true, true, std::nullopt},
      {"a side over 4096 unturned goes on", 0, picture_of(4097, 1), true, true, std::pair{4097u, 1u}},
      {"the sink refuses: the failure comes back", 90, picture_of(3, 2), false, false, std::pair{2u, 3u}},
  };
  for (const auto& c : cases) {
    virtual_camera::StatusRecord status;
    status.record.source_rotation = c.rotation;
    Events log;
    Recorder<BgraPicture> frames("frames", log);
    frames.push_ok = c.sink_takes;
    virtual_camera::TurnStage turn(status);
    turn.add_sink(frames);
    ASSERT_TRUE(turn.open()) << c.what;
    EXPECT_EQ(turn.push(c.picture), c.went_on) << c.what;
    ASSERT_EQ(frames.items.size(), c.size ? 1u : 0u) << c.what;
    if (c.size) {
      const auto& out = frames.items[0];
      EXPECT_EQ(std::pair(out.width, out.height), *c.size) << c.what;
      const auto expected = c.rotation == 0 ? c.picture
                                            : virtual_camera::rotate_bgra(c.picture.width, c.picture.height,
                                                                          c.picture.pixels, c.rotation);
      EXPECT_EQ(out.pixels, expected.pixels) << c.what;
    }
    turn.close();
    EXPECT_EQ(log.front(), "open frames") << c.what;
    EXPECT_EQ(log.back(), "close frames") << c.what;
  }
}

// ---- The frame sink -----------------------------------------------------------------------------

TEST(CameraFrameSink, EveryPictureGoesToTheServerAndTheChainGoesOnWhetherItTookItOrNot) {
  for (const bool taken : {true, false}) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> published;
    std::size_t bytes = 0;
    virtual_camera::FrameSink sink([&](std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> pixels) {
      published.emplace_back(w, h);
      bytes += pixels.size();
      return taken;
    });
    ASSERT_TRUE(sink.open());
    EXPECT_TRUE(sink.push(picture_of(3, 2))) << taken;
    EXPECT_TRUE(sink.push(picture_of(1, 1))) << taken;
    sink.close();
    EXPECT_EQ(published, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 2}, {1, 1}})) << taken;
    EXPECT_EQ(bytes, 28u) << taken;
  }
}

}  // namespace
