#include "platform/appkit.h"

#include "platform/sim.h"

namespace platform::appkit {

support::Result<SystemDefinedEvent> create_system_defined_event(std::uint64_t flags, std::int16_t subtype,
                                                                std::int64_t data1, std::int64_t data2) {
  if (auto f = sim_failure("appkit.event_create")) return support::fail(*f);
  return SystemDefinedEvent{cg::simulated_cursor(), flags, subtype, data1, data2};
}

support::Result<cg::Event> cg_event(const SystemDefinedEvent& event) {
  if (auto f = sim_failure("appkit.cg_event")) return support::fail(*f);
  cg::Event e;
  e.type = cg::EventType::SystemDefined;
  e.location = event.location;
  e.flags = event.flags;
  e.subtype = event.subtype;
  e.data1 = event.data1;
  e.data2 = event.data2;
  return e;
}

}  // namespace platform::appkit
