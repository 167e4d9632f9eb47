// Arbitrary bytes through the receiving side of native gestures (the first byte picks which):
// the strict base64 reader, serialised event data as a gesture message carries it, and a whole
// "computer.gesture" message as JSON text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "computer_gesture/computer_gesture.h"
#include "platform/journal.h"
#include "support/json.h"

namespace {

using namespace computer_gesture;

// Receives one message and checks what the replay may have done: at most one post, and only a
// gesture marked as our own at the session tap.
void receive_checked(const nlohmann::json& message) {
  platform::journal_clear();
  GestureReplay replay;
  const auto result = replay.receive(message, "remote:fuzz");
  const auto posts = platform::journal_entries("cg.post");
  if (!result) {
    if (!posts.empty() || replay.active("remote:fuzz")) __builtin_trap();
    return;
  }
  if (posts.size() != 1) __builtin_trap();
  const auto& p = posts.front();
  if (p.value("tap", "") != "session") __builtin_trap();
  const auto type = p.value("type", 0);
  if (type != kGestureEventType && type != kDockEventType) __builtin_trap();
  if (p["fields"].value("42", std::int64_t{0}) != kOwnEventMarker) __builtin_trap();
  // Whatever was replayed ends with at most one Escape press and release.
  platform::journal_clear();
  replay.release("remote:fuzz");
  if (platform::journal_entries("cg.post").size() > 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // What the strict reader takes is exactly what the encoder writes.
      auto decoded = base64_decode(bytes);
      if (decoded && base64_encode(*decoded) != bytes) __builtin_trap();
      break;
    }
    case 1: {
      const std::span<const std::uint8_t> event_data(data + 1, size - 1);
      receive_checked({{"type", "computer.gesture"},
                       {"eventType", (data[0] & 4) ? kDockEventType : kGestureEventType},
                       {"data", base64_encode(event_data)}});
      break;
    }
    case 2: {
      auto parsed = support::parse_json(bytes);
      if (parsed) receive_checked(*parsed);
      break;
    }
  }
  return 0;
}
