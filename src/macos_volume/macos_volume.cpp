#include "macos_volume/macos_volume.h"

#include <map>
#include <vector>

namespace macos_volume {

// A single-value watch channel: the latest value and a version that counts the changes.
struct Receiver::Channel {
  std::mutex mutex;
  std::optional<std::uint8_t> value;
  std::uint64_t version = 0;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> waiters;

  void store(std::optional<std::uint8_t> next) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex);
      if (next == value) return;
      value = next;
      ++version;
      for (auto& [id, w] : waiters) wake.push_back(std::move(w));
      waiters.clear();
    }
    for (auto& w : wake) w();
  }
};

Receiver::Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
Receiver::~Receiver() = default;
Receiver::Receiver(Receiver&& o) noexcept : channel_(std::move(o.channel_)), seen_(o.seen_) {}

std::optional<std::uint8_t> Receiver::borrow_and_update() {
  std::lock_guard lock(channel_->mutex);
  seen_ = channel_->version;
  return channel_->value;
}

bool Receiver::has_changed() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->version != seen_;
}

std::uint64_t Receiver::notify_when_ready(std::function<void()> waker) {
  std::lock_guard lock(channel_->mutex);
  if (channel_->version != seen_) return 0;
  const std::uint64_t id = channel_->next_id++;
  channel_->waiters.emplace(id, std::move(waker));
  return id;
}

bool Receiver::cancel_notify(std::uint64_t id) {
  std::lock_guard lock(channel_->mutex);
  return channel_->waiters.erase(id) > 0;
}

OutputVolume::OutputVolume() : channel_(std::make_shared<Receiver::Channel>()) {}

support::Result<std::shared_ptr<OutputVolume>> OutputVolume::start() {
  std::shared_ptr<OutputVolume> volume(new OutputVolume());
  volume->handle_ = orbalune_output_volume_start();
  if (!volume->handle_) return support::fail("could not start the output-volume queue");
  orbalune_output_volume_watch(
      volume->handle_, [](void* self, std::int32_t percent) { static_cast<OutputVolume*>(self)->changed(percent); },
      volume.get());
  return volume;
}

OutputVolume::~OutputVolume() { stop(); }

void OutputVolume::stop() {
  std::lock_guard lock(mutex_);
  if (!handle_) return;
  orbalune_output_volume_stop(handle_);
  handle_ = nullptr;
}

std::int32_t OutputVolume::percent() const {
  std::lock_guard lock(mutex_);
  return handle_ ? orbalune_output_volume(handle_) : -1;
}

std::optional<std::uint8_t> OutputVolume::current() const {
  const std::int32_t v = percent();
  if (v < 0 || v > 100) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

bool OutputVolume::command(std::int32_t command) {
  std::lock_guard lock(mutex_);
  return handle_ && orbalune_output_volume_command(handle_, command);
}

bool OutputVolume::command(std::string_view name) {
  if (name == "volume_up") return command(kVolumeUp);
  if (name == "volume_down") return command(kVolumeDown);
  if (name == "mute") return command(kMuteToggle);
  return false;
}

Receiver OutputVolume::subscribe() const { return Receiver(channel_); }

void OutputVolume::changed(std::int32_t percent) {
  channel_->store(percent >= 0 && percent <= 100 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(percent))
                                                 : std::nullopt);
}

}  // namespace macos_volume
