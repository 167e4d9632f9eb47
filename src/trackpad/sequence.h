// The per-source sequence filter: numbered events that arrive late or twice are dropped
// before the worker applies them. Only the worker thread touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "trackpad/event.h"

namespace trackpad {

struct SequenceWindow {
  std::uint64_t highest = 0;  // highest number accepted; 0 means none yet
  std::uint64_t seen = 0;     // bit k: number highest - k has been accepted
};

// String hashing keyed with a per-process random key, so the sources a peer chooses cannot be
// picked to collide.
struct SourceHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

class SequenceWindows {
 public:
  // Runs the filter for one event of `source`; true when the event passes. Updates or
  // creates the source's window as the event requires.
  bool admit(std::string_view source, const TrackpadEvent& event);
  void remove(std::string_view source);
  const SequenceWindow* find(std::string_view source) const;
  std::size_t size() const { return windows_.size(); }

 private:
  std::unordered_map<std::string, SequenceWindow, SourceHash, std::equal_to<>> windows_;
};

}  // namespace trackpad
