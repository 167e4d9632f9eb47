#include "platform/main_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/thread.h"

namespace platform::main_queue {
namespace {

// Never destroyed: work may still be posted while the process exits.
struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> work;
  std::uint64_t posted = 0;
  std::uint64_t done = 0;
  bool running = false;
};

Queue& queue() {
  static Queue& q = *new Queue;
  return q;
}

void serve(Queue& q) {
  support::set_current_thread_name("orbalune-main-queue");
  std::unique_lock lock(q.mutex);
  for (;;) {
    q.wake.wait(lock, [&] { return !q.work.empty(); });
    auto next = std::move(q.work.front());
    q.work.pop_front();
    lock.unlock();
    next();
    lock.lock();
    ++q.done;
    q.wake.notify_all();
  }
}

}  // namespace

void post(std::function<void()> work) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  if (!q.running) {
    std::thread(serve, std::ref(q)).detach();
    q.running = true;
  }
  q.work.push_back(std::move(work));
  ++q.posted;
  q.wake.notify_all();
}

void flush() {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  const std::uint64_t target = q.posted;
  q.wake.wait(lock, [&] { return q.done >= target; });
}

}  // namespace platform::main_queue
