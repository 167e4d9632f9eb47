// Serial work queues, as the simulated Mac's libdispatch offers them: each queue is one named
// thread that runs submitted blocks in order. The main queue is the thread the application's
// main run loop would run on.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform::dispatch {

class SerialQueue {
 public:
  // Starts the queue's thread, named `thread_name` (the kernel keeps 15 characters).
  explicit SerialQueue(std::string thread_name);
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  // Runs what is queued, then joins the thread.
  ~SerialQueue();

  // Queues `block` and returns at once.
  void async(std::function<void()> block);
  // Runs `block` on the queue and returns after it ran. Called on the queue's own thread it
  // runs the block directly (a real serial queue would deadlock; callers must not rely on it).
  void sync(const std::function<void()>& block);
  // True on the queue's thread.
  bool on_queue() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The main queue: created on first use, lives until the process ends (thread "orbalune-main").
SerialQueue& main_queue();

}  // namespace platform::dispatch
