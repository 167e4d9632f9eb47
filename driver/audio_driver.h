// The virtual audio device "Orbalune Audio": the driver behind the plug-in OrbaluneAudio.
//
// One driver per process, all state static: the plug-in object (1), the device (2) with its mono
// input stream "Phone microphone" (3) and output stream "Phone speaker" (4), the speaker volume
// (5), microphone level (6), speaker mute (7) and microphone mute (8). The host reaches it through
// the driver reference that `factory` answers; the desktop exchanges configuration and samples
// through the device's custom properties 'ocfg', 'omic' and 'ospk', each one CFData reference.
//
// The IO entry points (GetZeroTimeStamp, WillDoIOOperation, Begin/End/DoIOOperation) allocate
// nothing, take no lock and make no system call besides reading the host clock. The property
// threads meet the IO thread only in the two 8192-frame rings, whose slots carry a tag (frame + 1)
// written with release stores and read with acquire loads.
//
// The plug-in module (plugin.cpp) wraps this library and exports only OrbaluneAudioFactory. Tests
// link the library itself and inject the host clock, the caller check and the error log.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/cf.h"
#include "platform/coreaudio_types.h"

namespace audio_driver {

namespace ca = platform::coreaudio;
namespace cf = platform::cf;

// The plug-in's factory: the driver reference for kAudioServerPlugInTypeUUID, null for any other
// type and for null. Leaves the reference count alone.
void* factory(cf::CFAllocatorRef allocator, cf::CFUUIDRef requested_type);

// The driver reference (the address of the pointer to the interface table).
ca::AudioServerPlugInDriverRef driver_reference();

// ---- caller check, log and clock

enum class CallerVerdict { allowed, denied, failed };
struct CallerCheck {
  CallerVerdict verdict = CallerVerdict::denied;
  int status = 0;  // for denied and failed: the status the validation log line reports
};

// Status reported when a process's code does not satisfy the requirement.
inline constexpr int kRequirementNotSatisfied = -67050;

// On Linux a caller's code satisfies the requirement when /proc/<pid>/exe names one of the
// executables of ORBALUNE_AUDIO_ALLOWED_EXES (a build-time list: the built and the installed
// brisquell-desktop and the test hosts). A lookup that fails answers `failed` with its errno.
CallerCheck check_caller_executable(pid_t pid, void* context);
// The error log: syslog at LOG_ERR, when the log mask lets errors through.
void syslog_error(const char* text, void* context);

struct Hooks {
  ca::HostClock clock{};
  CallerCheck (*check_caller)(pid_t pid, void* context) = &check_caller_executable;
  void* check_context = nullptr;
  void (*log_error)(const char* text, void* context) = &syslog_error;
  void* log_context = nullptr;
};

// Replaces the hooks. Only while no entry point runs (tests set them up front).
void set_hooks(const Hooks& hooks);
// Back to the state the driver has when loaded: one reference, no host, clock not started, no
// clients, volumes 1.0, mutes off, unconfigured, empty rings. Hooks are kept. Tests only.
void reset();

// `signedHost`: whether a process may configure the driver. Logs a failed validation.
bool signed_host(pid_t pid);

// Introspection for tests.
std::uint32_t reference_count();
std::uint32_t client_count();
// Device-clock frame now (0 before Initialize).
std::uint64_t current_frame();
// Host ticks per frame, as Initialize computed them (0 before).
double ticks_per_frame();
std::uint64_t anchor_host_time();

}  // namespace audio_driver
