// A queue with one worker thread that starts on first use. Dropping it,
// or stop(), drops what waits, lets the item in hand finish and joins the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "support/thread.h"

namespace support {

template <class Item>
class LazyWorker {
 public:
  enum class Push { queued, full, stopped, not_started, no_thread };

  LazyWorker(std::string thread_name, std::function<void(Item&)> perform,
             std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : name_(std::move(thread_name)), perform_(std::move(perform)), capacity_(capacity) {}
  LazyWorker(const LazyWorker&) = delete;
  LazyWorker& operator=(const LazyWorker&) = delete;
  ~LazyWorker() { stop(); }

  // Queues `item`, starting the thread first when `start` (else only a running worker takes it).
  Push push(Item item, bool start = true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return Push::stopped;
      if (!thread_.joinable()) {
        if (!start) return Push::not_started;
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          return Push::no_thread;
        }
      }
      if (items_.size() >= capacity_) return Push::full;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return Push::queued;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      items_.clear();
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool started() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
  }

 private:
  void run() {
    support::set_current_thread_name(name_);
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !items_.empty(); });
        if (stopping_) return;
        item = std::move(items_.front());
        items_.pop_front();
      }
      perform_(item);
    }
  }

  const std::string name_;
  const std::function<void(Item&)> perform_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace support
