// The media feature's MediaControl service (private to media): the media commands, the
// now-playing service, media keys and the output volume, and the worker thread that runs the
// commands of linked computers. The output volume is the one the feature's attach started;
// until then commands answer false. stop() joins the worker and lets go of the output volume;
// from then on every answer is false or "media control is stopped".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "macos_volume/macos_volume.h"
#include "media/media_control.h"
#include "support/lazy_worker.h"

namespace media {

class Control final : public MediaControl {
 public:
  Control();

  bool command(std::string_view word) override;
  bool remote_command(int command) override;
  bool media_key(int key, bool down) override;
  bool volume(std::string_view command) override;
  support::Status queue_computer_command(std::string word) override;

  // The output volume the commands use (null: none).
  void use_volume(std::shared_ptr<macos_volume::OutputVolume> volume);
  std::shared_ptr<macos_volume::OutputVolume> output_volume() const;

  void stop();

 private:
  // A command word through the output volume in use; false without one.
  bool send(std::string_view word);

  std::atomic<bool> stopped_{false};
  mutable std::mutex volume_mutex_;
  std::shared_ptr<macos_volume::OutputVolume> volume_;
  support::LazyWorker<std::string> computer_;
};

}  // namespace media
