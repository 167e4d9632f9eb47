#include "server_dispatch/blocking.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace server {

boost::asio::thread_pool& blocking_pool() {
  // Blocking work waits on devices, scripts and worker answers (a controller activation waits
  // up to 6 s), so the pool is sized for waiting, not for computing. It is never destroyed: a
  // task still waiting when the process exits must not hold up the exit.
  static auto* pool = new boost::asio::thread_pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

std::string describe_task_failure(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace server
