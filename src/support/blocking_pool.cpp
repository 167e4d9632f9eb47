#include "support/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace support {

BlockingPool::BlockingPool() : BlockingPool(std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency())) {}

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}

BlockingPool::~BlockingPool() { stop_and_join(); }

void BlockingPool::stop_and_join() {
  pool_.stop();
  pool_.join();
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

}  // namespace support
