// AppKit system-defined events (the special keys: sound, brightness, media), as the
// simulated Mac offers them.
//
// An event is made at the current pointer location with its subtype and data fields and is
// posted through its CoreGraphics twin: platform::cg::post journals
// {"api":"cg.post","tap","type":14,"x","y","flags","subtype","data1","data2"}.
//
// Failures by api name: "appkit.event_create" (no event), "appkit.cg_event" (no CoreGraphics
// twin).
#pragma once

#include <cstdint>

#include "platform/cg.h"
#include "support/result.h"

namespace platform::appkit {

struct SystemDefinedEvent {
  cg::Point location;
  std::uint64_t flags = 0;
  std::int16_t subtype = 0;
  std::int64_t data1 = 0;
  std::int64_t data2 = 0;
};

// An "other" event of type 14 at the current pointer location (time stamp 0, window 0, no
// graphics context).
support::Result<SystemDefinedEvent> create_system_defined_event(std::uint64_t flags, std::int16_t subtype,
                                                                std::int64_t data1, std::int64_t data2);
// The event's CoreGraphics twin.
support::Result<cg::Event> cg_event(const SystemDefinedEvent& event);

}  // namespace platform::appkit
