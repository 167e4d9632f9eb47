// A trackpad event as a phone may send it, read and applied by a worker without a helper:
// the reader either refuses it with a reason or yields an event, and whatever the worker then
// posts carries finite coordinates.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/journal.h"
#include "support/json.h"
#include "trackpad/worker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // System gestures are only recorded as handed over: no gesture thread, no keyboard helper.
  static trackpad::TrackpadWorker worker(
      nullptr, trackpad::WorkerHooks{[](std::string_view) -> support::Status { return {}; }, std::nullopt});
  auto value = support::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto event = trackpad::read_trackpad_event(*value);
  if (!event) {
    if (event.error().empty()) std::abort();
    return 0;
  }
  if (event->kind() == trackpad::EventKind::Reset && event->seq) std::abort();
  (void)worker.enqueue(trackpad::StreamTrackpadEvent{*event, "fuzz"});
  for (int i = 0; i < 11; ++i) (void)worker.flush_frame();
  for (const auto& post : platform::journal_entries("cg.post")) {
    if (!std::isfinite(post["x"].get<double>()) || !std::isfinite(post["y"].get<double>())) std::abort();
  }
  platform::journal_clear();
  return 0;
}
