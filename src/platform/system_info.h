// System facts the program reads from the operating system.
#pragma once

#include <string>

#include "support/result.h"

namespace platform {

// The computer name as the system's configuration tool reports it ("scutil --get
// ComputerName"). Simulated: the state key "computerName" when seeded, else the pretty
// host name of /etc/machine-info, else gethostname(). Api "scutil.computer_name".
support::Result<std::string> computer_name();

// Operating-system version as "major.minor[.patch]" ("sw_vers -productVersion").
// Simulated: state key "osVersion", default "15.0". Api "sw_vers.product_version".
support::Result<std::string> os_version();

}  // namespace platform
