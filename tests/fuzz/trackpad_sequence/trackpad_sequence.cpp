// A sequence of trackpad events and frame steps driving one worker whose helper records every
// line. One step per input line:
//   "<n>"        n frame steps (at most 400)
//   "refuse" / "accept"   the helper refuses or takes the lines that follow
//   "b <event>"  the event from a second source
//   "<event>"    the event (a JSON object) from the first source
// Whatever the sequence, every helper line is a JSON object without a non-finite number, and
// every scroll line carries integers within +-120.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/journal.h"
#include "support/json.h"
#include "trackpad/worker.h"

namespace {

bool all_finite(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& item : v)
      if (!all_finite(item)) return false;
  return true;
}

bool small_integer(const nlohmann::json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() >= -120 && v.get<std::int64_t>() <= 120;
}

struct CheckingLink final : virtual_hid::HelperLink {
  std::shared_ptr<bool> accept = std::make_shared<bool>(true);
  bool send_line(std::string_view line) override {
    auto value = support::parse_json_strict(line);
    if (!value || !value->is_object() || !all_finite(*value)) std::abort();
    if ((*value)["type"] == "scroll" && (!small_integer((*value)["dx"]) || !small_integer((*value)["dy"]))) std::abort();
    return *accept;
  }
  std::optional<bool> running() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto link = std::make_unique<CheckingLink>();
  auto accept = link->accept;
  trackpad::WorkerHooks hooks;
  hooks.system_key = [](std::string_view) -> support::Status { return {}; };
  hooks.scroll_direction = trackpad::Point{1, -1};
  trackpad::TrackpadWorker worker(std::move(link), std::move(hooks));

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line == "refuse" || line == "accept") {
      *accept = line == "accept";
      continue;
    }
    unsigned frames = 0;
    if (auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), frames);
        ec == std::errc() && end == line.data() + line.size()) {
      for (unsigned i = 0; i < std::min(frames, 400u); ++i) (void)worker.flush_frame();
      continue;
    }
    std::string source = "phone-a";
    if (line.starts_with("b ")) {
      source = "phone-b";
      line.remove_prefix(2);
    }
    auto value = support::parse_json_strict(line);
    if (!value) continue;
    auto event = trackpad::read_trackpad_event(*value);
    if (!event) continue;
    (void)worker.enqueue(trackpad::StreamTrackpadEvent{*event, source});
    (void)worker.flush_frame();
  }
  for (const auto& post : platform::journal_entries("cg.post")) {
    if (!all_finite(post)) std::abort();
    if (post.value("type", 0) == 22)
      for (const auto& w : post["wheels"])
        if (!small_integer(w)) std::abort();
  }
  platform::journal_clear();
  return 0;
}
