#include "platform/dispatch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/thread.h"

namespace platform::dispatch {

struct SerialQueue::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> blocks;
  bool stopping = false;
  std::thread thread;

  void run(std::string name) {
    support::set_current_thread_name(name);
    for (;;) {
      std::function<void()> block;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !blocks.empty(); });
        if (blocks.empty()) return;
        block = std::move(blocks.front());
        blocks.pop_front();
      }
      block();
    }
  }
};

SerialQueue::SerialQueue(std::string thread_name) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get(), name = std::move(thread_name)] { impl->run(name); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void SerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->blocks.push_back(std::move(block));
  }
  impl_->wake.notify_one();
}

bool SerialQueue::on_queue() const { return std::this_thread::get_id() == impl_->thread.get_id(); }

void SerialQueue::sync(const std::function<void()>& block) {
  if (on_queue()) {
    block();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  async([&] {
    block();
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_one();
  });
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
}

SerialQueue& main_queue() {
  // Never destroyed: blocks may still be queued by threads that live until the process ends.
  static SerialQueue& q = *new SerialQueue("orbalune-main");
  return q;
}

}  // namespace platform::dispatch
