// Naming threads. The system's thread names can be longer than the 15 characters Linux
// keeps; the kernel name is truncated, logs use the full name.
#pragma once

#include <string_view>

namespace support {
void set_current_thread_name(std::string_view name);
}
