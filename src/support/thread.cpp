#include "support/thread.h"

#include <pthread.h>

#include <string>

namespace support {
void set_current_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}
}  // namespace support
