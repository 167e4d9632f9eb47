// The caller check and the error log of the driver on Linux.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "driver/audio_driver.h"

#ifndef ORBALUNE_AUDIO_ALLOWED_EXES
#error "ORBALUNE_AUDIO_ALLOWED_EXES must list the executables that may configure the driver"
#endif

namespace audio_driver {

namespace {

// Colon-separated absolute paths.
constexpr std::string_view kAllowedExecutables = ORBALUNE_AUDIO_ALLOWED_EXES;

bool allowed(std::string_view path) {
  std::string_view rest = kAllowedExecutables;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry == path) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

// The executable is read from /proc at the time of the call. A process id names whichever process
// has it now, so a process that started after the owner ended and got its id could pass; the
// nonce that later sample calls must present still keeps it from the samples.
CallerCheck check_caller_executable(pid_t pid, void*) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char path[4096];
  ssize_t length = readlink(link, path, sizeof path);
  if (length < 0) return {CallerVerdict::failed, errno};
  if (static_cast<std::size_t>(length) >= sizeof path) return {CallerVerdict::failed, ENAMETOOLONG};
  // A replaced or deleted executable reads as "<path> (deleted)" and matches no entry.
  if (!allowed(std::string_view(path, static_cast<std::size_t>(length))))
    return {CallerVerdict::denied, kRequirementNotSatisfied};
  return {CallerVerdict::allowed, 0};
}

void syslog_error(const char* text, void*) {
  if ((setlogmask(0) & LOG_MASK(LOG_ERR)) == 0) return;
  syslog(LOG_ERR, "%s", text);
}

}  // namespace audio_driver
