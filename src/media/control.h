// The media feature's MediaControl service (private to media): the media commands, the
// now-playing service, media keys and the output volume, and the worker thread that runs the
// commands of linked computers. stop() joins that worker; from then on every answer is false or
// "media control is stopped".
#pragma once

#include <atomic>
#include <string>
#include <string_view>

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

  void stop();

 private:
  std::atomic<bool> stopped_{false};
  support::LazyWorker<std::string> computer_;
};

}  // namespace media
