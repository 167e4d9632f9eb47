// Media stages (the screen streamer's chain, the camera bridge's decode chain): a source pushes
// items into the sinks it was given, in the order given. A sink is opened before its first item
// and closed after its last; a stage in the middle is a sink of one kind of item and a source of
// the next, and opens and closes its own sinks with itself.
//
// A sink that fails to open makes the source close the sinks it opened before it, in reverse
// order; a failed push stops the chain: the sinks after it do not get the item, and the source
// answers the failure to whoever pushed into it.
#pragma once

#include <cstddef>
#include <vector>

namespace support {

template <class Item>
class Sink {
 public:
  virtual ~Sink() = default;
  // Before the first item; false when the sink could not open (it is then not closed).
  virtual bool open() = 0;
  // One item; false stops the chain.
  virtual bool push(const Item& item) = 0;
  // After the last item, once for each open that succeeded.
  virtual void close() = 0;
};

template <class Item>
class Source {
 public:
  // The sinks outlive the source's use of them.
  void add_sink(Sink<Item>& sink) { sinks_.push_back(&sink); }
  bool sinks_open() const { return open_; }

  // Opens every sink in order; when one fails, closes those opened before it, in reverse
  // order, and answers false.
  bool open_sinks() {
    if (open_) return true;
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
      if (sinks_[i]->open()) continue;
      while (i > 0) sinks_[--i]->close();
      return false;
    }
    open_ = true;
    return true;
  }

  // Closes the open sinks in reverse order.
  void close_sinks() {
    if (!open_) return;
    open_ = false;
    for (auto it = sinks_.rbegin(); it != sinks_.rend(); ++it) (*it)->close();
  }

  // Pushes `item` to every sink in order; false at the first push that fails.
  bool push_to_sinks(const Item& item) {
    for (auto* sink : sinks_)
      if (!sink->push(item)) return false;
    return true;
  }

 private:
  std::vector<Sink<Item>*> sinks_;
  bool open_ = false;
};

}  // namespace support
