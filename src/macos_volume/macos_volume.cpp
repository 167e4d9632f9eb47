#include "macos_volume/macos_volume.h"

#include <map>
#include <mutex>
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

namespace {

std::mutex channel_mutex;
std::shared_ptr<Receiver::Channel>& changes() {
  // Created by the first subscriber and kept for the process (never destroyed at exit: the
  // volume queue may still report while static objects go).
  static auto* channel = new std::shared_ptr<Receiver::Channel>;
  return *channel;
}

}  // namespace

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

bool command(std::string_view name) {
  if (name == "volume_up") return orbalune_output_volume_command(kVolumeUp);
  if (name == "volume_down") return orbalune_output_volume_command(kVolumeDown);
  if (name == "mute") return orbalune_output_volume_command(kMuteToggle);
  return false;
}

void changed(std::int32_t percent) {
  std::shared_ptr<Receiver::Channel> channel;
  {
    std::lock_guard lock(channel_mutex);
    channel = changes();
  }
  if (!channel) return;
  channel->store(percent >= 0 && percent <= 100 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(percent))
                                                : std::nullopt);
}

Receiver subscribe() {
  std::shared_ptr<Receiver::Channel> channel;
  bool first = false;
  {
    std::lock_guard lock(channel_mutex);
    if (!changes()) {
      changes() = std::make_shared<Receiver::Channel>();
      first = true;
    }
    channel = changes();
  }
  Receiver receiver(channel);
  // Outside the lock: the wrapper calls `changed` at once, which takes it.
  if (first) orbalune_output_volume_watch(changed);
  return receiver;
}

}  // namespace macos_volume
