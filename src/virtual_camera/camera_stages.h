// The camera bridge's decode chain, run by its decoder thread:
//   intake (the queue of the source's access units) → decoder → turn → frame server.
// Each stage is a sink of the stage before it (support/stages.h); the intake opens the chain at the
// first unit it hands on and closes it after a quiet second and when the queue closes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "support/stages.h"
#include "virtual_camera/h264_decoder.h"
#include "virtual_camera/records.h"
#include "virtual_camera/virtual_camera_bridge.h"

namespace virtual_camera {

using Instant = std::chrono::steady_clock::time_point;

// The picture chain as the intake and the stages share it with the bridge: its epoch (a new one
// at every break), whether the next unit must be a keyframe, and whether the source is to be
// asked for one.
struct ChainState {
  std::atomic<std::uint64_t> epoch{1};
  std::atomic<bool> waiting_for_keyframe{true};
  std::atomic<bool> recovery_requested{false};
};

// The bridge's status record behind its lock.
struct StatusRecord {
  std::mutex mutex;
  VirtualCameraDiagnostics record;
};

// Breaks the picture chain: a new epoch whose first unit must be a keyframe; optionally asks the
// source for one and counts a queue reset.
void restart_chain(ChainState& chain, StatusRecord& status, bool request_recovery, bool count_reset);

// One access unit in the queue, with when it was queued and the epoch it belongs to.
struct EncodedJob {
  std::vector<std::uint8_t> bytes;
  Instant queued;
  std::uint64_t epoch = 0;
};

// The bounded hand-off to the decoder thread (kDecoderQueueCapacity units).
class JobQueue {
 public:
  enum class Offer { queued, full, closed };
  Offer try_push(EncodedJob job);
  enum class Pop { job, timeout, closed };
  Pop pop(EncodedJob& out, std::chrono::milliseconds wait);
  // Drops what waits and wakes the decoder thread for good.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<EncodedJob> jobs_;
  bool closed_ = false;
};

// An access unit as the intake hands it on: its bytes, its epoch, when it was queued and when
// the decoder thread took it.
struct AccessUnit {
  std::span<const std::uint8_t> bytes;
  std::uint64_t epoch = 0;
  Instant queued;
  Instant taken;
};

// The source of the chain: takes units from the queue. A unit of an old epoch is passed over;
// one that waited longer than kStaleUnit restarts the chain (a counted reset, a keyframe asked
// for) instead of going on. The chain opens at the first unit handed on; after `idle` without a
// unit it closes and the next unit must be a keyframe. A chain that fails to open or a push that
// fails restarts the chain with a keyframe asked for (the unit is lost) and closes it; the next
// unit opens it again.
class UnitIntake : public support::Source<AccessUnit> {
 public:
  UnitIntake(JobQueue& queue, ChainState& chain, StatusRecord& status,
             std::chrono::milliseconds idle = std::chrono::duration_cast<std::chrono::milliseconds>(kDecoderIdle));

  // One wait on the queue and what follows; false once the queue has closed (the chain is
  // closed then).
  bool turn();
  // Turns until the queue closes.
  void run();

 private:
  JobQueue& queue_;
  ChainState& chain_;
  StatusRecord& status_;
  std::chrono::milliseconds idle_;
};

// Decodes each unit into a BGRA picture and hands it on while its epoch is still the chain's. A
// fresh decoder serves each epoch (and each opening of the chain). A decoder that cannot be made
// or a unit it cannot decode restarts the chain with a keyframe asked for, counts a decode
// failure and keeps its text as the last error; that is no failure of the chain. Every unit
// records its decode time (up to the end of the stages after it) and its time in the queue.
class DecodeStage final : public support::Sink<AccessUnit>, public support::Source<BgraPicture> {
 public:
  using MakeDecoder = std::function<std::unique_ptr<H264Decoder>()>;
  DecodeStage(MakeDecoder make_decoder, ChainState& chain, StatusRecord& status);

  bool open() override;
  bool push(const AccessUnit& unit) override;
  void close() override;

 private:
  MakeDecoder make_decoder_;
  ChainState& chain_;
  StatusRecord& status_;
  std::unique_ptr<H264Decoder> decoder_;
  std::uint64_t decoder_epoch_ = 0;
  BgraPicture picture_;  // its buffer serves unit after unit
};

// Turns each picture by the source's rotation from the status record (none: as it is). A picture
// that cannot be turned (a side over 4096) is dropped.
class TurnStage final : public support::Sink<BgraPicture>, public support::Source<BgraPicture> {
 public:
  explicit TurnStage(StatusRecord& status);

  bool open() override;
  bool push(const BgraPicture& picture) override;
  void close() override;

 private:
  StatusRecord& status_;
};

// Hands each picture to the frame server (through the bridge, which counts what it published). A
// frame the server does not take (no server, readers behind) is gone; the chain goes on.
class FrameSink final : public support::Sink<BgraPicture> {
 public:
  using Publish = std::function<bool(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels)>;
  explicit FrameSink(Publish publish);

  bool open() override;
  bool push(const BgraPicture& picture) override;
  void close() override;

 private:
  Publish publish_;
};

}  // namespace virtual_camera
