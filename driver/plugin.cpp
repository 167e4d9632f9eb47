// The plug-in module OrbaluneAudio: its one exported symbol, the factory that the audio server
// looks up by name.
#include "driver/audio_driver.h"

extern "C" __attribute__((visibility("default"))) void* OrbaluneAudioFactory(
    platform::cf::CFAllocatorRef allocator, platform::cf::CFUUIDRef requested_type) {
  return audio_driver::factory(allocator, requested_type);
}
