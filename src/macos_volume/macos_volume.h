// The output volume of the default output device.
//
// Two layers: the native wrapper's three flat functions, which keep the default output
// device's volume cached as a percentage on their own serial queue (thread "orbalune-volume"),
// follow volume and device changes through property listeners and carry out the three
// commands; and this module's change channel of the percentage and its named commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "support/ready_notifier.h"

extern "C" {
// The cached percentage 0 to 100, or -1 when the volume cannot be read. Queries nothing.
std::int32_t orbalune_output_volume(void);
// Registers the one change callback (null clears it); a non-null one is called at once with
// the cached percentage. The callback runs on the volume queue and must not call back into
// these three functions.
void orbalune_output_volume_watch(void (*callback)(std::int32_t percent));
// 1 volume up, 2 volume down, 3 mute toggle: true when the change reached every control.
bool orbalune_output_volume_command(std::int32_t command);
}

namespace macos_volume {

// The wrapper's command numbers.
inline constexpr std::int32_t kVolumeUp = 1;
inline constexpr std::int32_t kVolumeDown = 2;
inline constexpr std::int32_t kMuteToggle = 3;
// How far one step moves the volume (of 0.0 to 1.0).
inline constexpr float kVolumeStep = 0.08f;

// "volume_up", "volume_down" or "mute" through the wrapper; false for any other name, without
// calling it.
bool command(std::string_view name);

// The wrapper's change callback: stores the percentage (none for a value outside 0 to 100) in
// the change channel when that channel exists and the value differs.
void changed(std::int32_t percent);

// A receiver of the change channel: the latest percentage (none when the volume cannot be
// read); ready when a value it has not seen was stored. The channel lives for the process.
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

// Creates the change channel on first use (starting at none) and, the first time, registers
// `changed` with the wrapper, which reports the current percentage at once.
Receiver subscribe();

}  // namespace macos_volume
