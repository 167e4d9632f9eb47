// The output volume of the default output device.
//
// Two layers: the native wrapper's flat functions, whose handle keeps the default output
// device's volume cached as a percentage on its own serial queue (thread "orbalune-volume"),
// follows volume and device changes through property listeners and carries out the three
// commands; and this module's OutputVolume, which owns one such handle and the change channel
// of the percentage. Whoever starts an OutputVolume stops it (or drops it): the listeners are
// removed and the queue is joined.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "support/ready_notifier.h"
#include "support/result.h"

extern "C" {
typedef struct orbalune_volume orbalune_volume;
// Starts the queue and binds the default output device; null when the queue cannot start.
orbalune_volume* orbalune_output_volume_start(void);
// Removes every listener, runs what is queued, joins the queue and frees the handle. No
// callback runs once it returns.
void orbalune_output_volume_stop(orbalune_volume* volume);
// The cached percentage 0 to 100, or -1 when the volume cannot be read. Queries nothing.
std::int32_t orbalune_output_volume(orbalune_volume* volume);
// Registers the one change callback (null clears it); a non-null one is called at once with
// the cached percentage. The callback runs on the volume queue with `context` and must not
// call back into these functions.
void orbalune_output_volume_watch(orbalune_volume* volume, void (*callback)(void* context, std::int32_t percent),
                                  void* context);
// 1 volume up, 2 volume down, 3 mute toggle: true when the change reached every control.
bool orbalune_output_volume_command(orbalune_volume* volume, std::int32_t command);
}

namespace macos_volume {

// The wrapper's command numbers.
inline constexpr std::int32_t kVolumeUp = 1;
inline constexpr std::int32_t kVolumeDown = 2;
inline constexpr std::int32_t kMuteToggle = 3;
// How far one step moves the volume (of 0.0 to 1.0).
inline constexpr float kVolumeStep = 0.08f;

// A receiver of an OutputVolume's change channel: the latest percentage (none when the volume
// cannot be read); ready when a value it has not seen was stored. It may outlive the
// OutputVolume; it then sees no more changes.
class Receiver final : public support::ReadyNotifier {
 public:
  struct Channel;
  explicit Receiver(std::shared_ptr<Channel> channel);
  ~Receiver() override;
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) = delete;

  // The current value, marked as seen.
  std::optional<std::uint8_t> borrow_and_update();
  // Whether a value was stored since the last borrow_and_update.
  bool has_changed() const;

  std::uint64_t notify_when_ready(std::function<void()> waker) override;
  bool cancel_notify(std::uint64_t id) override;

 private:
  std::shared_ptr<Channel> channel_;
  std::uint64_t seen_ = 0;
};

// One wrapper handle and its change channel, from start() until stop() or the destructor.
// Every call is safe from any thread, also after stop(): the percentage is then -1, every
// command false, and receivers see no more changes.
class OutputVolume {
 public:
  // Starts the wrapper's queue with a fresh change channel (which holds the current percentage
  // at once). Error "could not start the output-volume queue" when its thread cannot start.
  static support::Result<std::shared_ptr<OutputVolume>> start();

  OutputVolume(const OutputVolume&) = delete;
  OutputVolume& operator=(const OutputVolume&) = delete;
  ~OutputVolume();

  // Stops the wrapper and joins its queue (idempotent).
  void stop();

  // The cached percentage 0 to 100, or -1 (also after stop).
  std::int32_t percent() const;
  // The percentage when it is known.
  std::optional<std::uint8_t> current() const;
  // A command by the wrapper's number; false after stop.
  bool command(std::int32_t command);
  // "volume_up", "volume_down" or "mute" through the wrapper; false for any other name, without
  // calling it.
  bool command(std::string_view name);

  // A receiver of the change channel.
  Receiver subscribe() const;

  // The wrapper's change callback: stores the percentage (none for a value outside 0 to 100) in
  // the change channel when the value differs.
  void changed(std::int32_t percent);

 private:
  OutputVolume();

  mutable std::mutex mutex_;  // guards handle_; held while a call uses it
  orbalune_volume* handle_ = nullptr;
  std::shared_ptr<Receiver::Channel> channel_;
};

}  // namespace macos_volume
