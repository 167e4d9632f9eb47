#include "virtual_camera/camera_stages.h"

#include <optional>
#include <string>

#include "support/clock.h"

namespace virtual_camera {
namespace {

double ms_between(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

}  // namespace

void restart_chain(ChainState& chain, StatusRecord& status, bool request_recovery, bool count_reset) {
  chain.epoch.fetch_add(1);
  chain.waiting_for_keyframe = true;
  if (request_recovery) chain.recovery_requested = true;
  if (count_reset) {
    std::lock_guard lock(status.mutex);
    ++status.record.queue_resets;
  }
}

// ---- The queue ----------------------------------------------------------------------------------

JobQueue::Offer JobQueue::try_push(EncodedJob job) {
  std::lock_guard lock(mutex_);
  if (closed_) return Offer::closed;
  if (jobs_.size() >= kDecoderQueueCapacity) return Offer::full;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return Offer::queued;
}

JobQueue::Pop JobQueue::pop(EncodedJob& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!wake_.wait_for(lock, wait, [&] { return closed_ || !jobs_.empty(); })) return Pop::timeout;
  if (closed_) return Pop::closed;
  out = std::move(jobs_.front());
  jobs_.pop_front();
  return Pop::job;
}

void JobQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  jobs_.clear();
  wake_.notify_all();
}

// ---- The intake ---------------------------------------------------------------------------------

UnitIntake::UnitIntake(JobQueue& queue, ChainState& chain, StatusRecord& status, std::chrono::milliseconds idle)
    : queue_(queue), chain_(chain), status_(status), idle_(idle) {}

bool UnitIntake::turn() {
  EncodedJob job;
  const auto popped = queue_.pop(job, idle_);
  if (popped == JobQueue::Pop::closed) {
    close_sinks();
    return false;
  }
  if (popped == JobQueue::Pop::timeout) {
    // After a quiet second the next unit must be a keyframe, for a fresh decoder.
    close_sinks();
    chain_.waiting_for_keyframe = true;
    return true;
  }
  if (job.epoch != chain_.epoch.load()) return true;
  const Instant taken = support::steady_now();
  if (taken - job.queued > kStaleUnit) {
    restart_chain(chain_, status_, true, true);
    return true;
  }
  const AccessUnit unit{job.bytes, job.epoch, job.queued, taken};
  if (open_sinks() && push_to_sinks(unit)) return true;
  close_sinks();
  restart_chain(chain_, status_, true, false);
  return true;
}

void UnitIntake::run() {
  while (turn()) {
  }
}

// ---- The decoder --------------------------------------------------------------------------------

DecodeStage::DecodeStage(MakeDecoder make_decoder, ChainState& chain, StatusRecord& status)
    : make_decoder_(std::move(make_decoder)), chain_(chain), status_(status) {}

bool DecodeStage::open() { return open_sinks(); }

void DecodeStage::close() {
  close_sinks();
  decoder_.reset();
}

bool DecodeStage::push(const AccessUnit& unit) {
  if (unit.epoch != decoder_epoch_) {
    decoder_.reset();
    decoder_epoch_ = unit.epoch;
  }
  const double queue_ms = ms_between(unit.queued, unit.taken);

  std::optional<std::string> error;
  int status = kNoPicture;
  if (!decoder_) decoder_ = make_decoder_ ? make_decoder_() : nullptr;
  if (!decoder_) {
    error = "Could not allocate the camera decoder";
  } else {
    status = decoder_->decode(unit.bytes, picture_);
    if (status == kDecodedPicture) {
      if (picture_.width == 0 || picture_.height == 0 ||
          picture_.pixels.size() != static_cast<std::size_t>(picture_.width) * picture_.height * 4)
        error = "VideoToolbox returned an invalid BGRA camera frame";
    } else if (status != kNoPicture) {
      error = decode_failure_text(status);
    }
  }

  bool went_on = true;
  if (error) {
    decoder_.reset();
    restart_chain(chain_, status_, true, false);
    std::lock_guard lock(status_.mutex);
    ++status_.record.decode_failures;
    status_.record.last_error = *error;
  } else if (status == kDecodedPicture && unit.epoch == chain_.epoch.load()) {
    went_on = push_to_sinks(picture_);
  }
  std::lock_guard lock(status_.mutex);
  status_.record.last_decode_ms = ms_between(unit.taken, support::steady_now());
  status_.record.last_queue_ms = queue_ms;
  return went_on;
}

// ---- The turn -----------------------------------------------------------------------------------

TurnStage::TurnStage(StatusRecord& status) : status_(status) {}

bool TurnStage::open() { return open_sinks(); }

void TurnStage::close() { close_sinks(); }

bool TurnStage::push(const BgraPicture& picture) {
  std::uint32_t rotation = 0;
  {
    std::lock_guard lock(status_.mutex);
    rotation = status_.record.source_rotation;
  }
  if (rotation == 0) return push_to_sinks(picture);
  const BgraPicture turned = rotate_bgra(picture.width, picture.height, picture.pixels, rotation);
  if (turned.pixels.empty()) return true;
  return push_to_sinks(turned);
}

// ---- The frame server ---------------------------------------------------------------------------

FrameSink::FrameSink(Publish publish) : publish_(std::move(publish)) {}

bool FrameSink::open() { return true; }

void FrameSink::close() {}

bool FrameSink::push(const BgraPicture& picture) {
  (void)publish_(picture.width, picture.height, picture.pixels);
  return true;
}

}  // namespace virtual_camera
