// The camera as other features see it: the service the camera feature offers in the program's
// registry. The microphone and speaker bridge finds it there to ask who the camera source is
// and to lend the camera its audio hooks; without the camera feature it finds nothing and no
// device is ever the source.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace virtual_camera {

// What the microphone and speaker bridge lends the camera. Empty functions mean: no virtual
// audio device, no driver installation running, no audio session to stop.
struct CameraAudioHooks {
  std::function<bool()> audio_available;
  std::function<bool()> installing;
  std::function<void(std::string_view token)> stop_audio;
};

class CameraService {
 public:
  virtual ~CameraService() = default;

  // True when `token` holds the camera source. Never starts the camera input.
  virtual bool is_source(std::string_view token) const = 0;
  // True when some device holds the source and has confirmed that its camera runs.
  virtual bool source_active() const = 0;
  // Lends the camera the audio's hooks; empty hooks take them back.
  virtual void set_audio_hooks(CameraAudioHooks hooks) = 0;
};

using CameraServiceHandle = std::shared_ptr<CameraService>;

}  // namespace virtual_camera
