// Arbitrary JSON text as input messages from a linked computer: each line is applied under one
// of two sources, then both are released. Whatever was accepted, a release lets go of all of
// it, posts only marked events, and a second release posts nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "computer_control/input_receiver.h"
#include "computer_gesture/computer_gesture.h"
#include "platform/journal.h"
#include "support/json.h"

namespace {

using namespace computer_control;

bool all_marked(const std::vector<nlohmann::json>& posts) {
  for (const auto& p : posts) {
    auto fields = p.find("fields");
    if (fields == p.end() || fields->value("42", std::int64_t{0}) != computer_gesture::kOwnEventMarker) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReceiver::Options options;
  options.keyboard_ready_without_input = [] { return true; };
  options.run_media_command = [](std::string_view) { return true; };
  options.mac_key_name = [](std::uint16_t code) -> std::optional<std::string_view> {
    switch (code) {
      case 0: return "a";
      case 56: return "shift";
      case 59: return "ctrl";
      case 60: return "shift";
      default: return std::nullopt;
    }
  };
  InputReceiver receiver(std::move(options));
  platform::journal_clear();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool second = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto parsed = support::parse_json(line);
    if (parsed) {
      platform::journal_clear();
      const auto source = second ? "token-fuzz" : "remote:fuzz";
      const auto held = receiver.held(source);
      auto result = receiver.receive_input(*parsed, source);
      const auto posts = platform::journal_entries("cg.post");
      // A refused message posts nothing and changes nothing held; what is posted is marked.
      if (!result && (!posts.empty() || receiver.held(source) != held)) __builtin_trap();
      if (!all_marked(posts)) __builtin_trap();
    }
    second = !second;
  }
  platform::journal_clear();
  for (const char* source : {"remote:fuzz", "token-fuzz"}) {
    receiver.release_input(source);
    if (receiver.held(source) || receiver.gestures().active(source)) __builtin_trap();
  }
  if (!all_marked(platform::journal_entries("cg.post"))) __builtin_trap();
  const auto after = platform::journal_entries("cg.post").size();
  receiver.release_input("remote:fuzz");
  receiver.release_input("token-fuzz");
  if (platform::journal_entries("cg.post").size() != after) __builtin_trap();
  return 0;
}
