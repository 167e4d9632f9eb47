// The microphone and speaker bridge, as the server calls it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace camera_audio {

// Defined by this module: the JSON status of the bridge (the server reads `available`, true
// when the virtual audio device is present).
struct CameraAudioStatus;

CameraAudioStatus status();

// Ends the bridge session when `token` owns it; otherwise nothing.
void stop(std::string_view token);

// A device's answer to an audio request; accepted only from the session's owner with the
// current session id.
void acknowledge(std::string_view token, std::uint32_t session_id, bool microphone_ready, bool speaker_ready,
                 std::optional<std::string> error);

// Queues one microphone block (payload of a kind-2 media packet) for the microphone worker;
// anything malformed, or a full queue, drops it silently.
void enqueue_microphone(std::string_view token, std::span<const std::uint8_t> payload, std::uint32_t sequence);

// True for a well-formed kind-6 media packet whose timestamp lies more than 60 ms in the past.
bool speaker_packet_expired(std::span<const std::uint8_t> packet);

namespace speaker_signal {
// Waking every waiter makes the speaker worker re-check its run flag.
extern std::condition_variable SIGNAL;
}  // namespace speaker_signal

}  // namespace camera_audio

namespace camera_audio_setup {
// True while the audio driver installer runs.
bool is_installing();
}  // namespace camera_audio_setup
