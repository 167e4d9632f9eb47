// What the cable transport offers the features that ride it, through the service registry: the
// Android accessory-mode window a phone opens when it wants its second screen over USB, and
// the count of second screens the Android watcher keeps quiet for. The transport knows no
// feature; the second screen finds this service when it attaches and registers with it.
#pragma once

#include <cstddef>
#include <functional>

namespace cable_transport {

class AndroidAccessoryRequests {
 public:
  virtual ~AndroidAccessoryRequests() = default;

  // Opens (or extends) the 90-second window in which the watcher scans and switches phones at
  // every cycle; logs "[orbalune-usb] Second Screen requested Android accessory mode". Called
  // when a phone sends "display.usb.request".
  virtual void request_accessory_mode() = 0;

  // How many second screens are streaming: the watcher asks it before switching phones and
  // keeps quiet while one streams. Replaces an earlier count; an empty one counts none. Called
  // from the watcher's thread, so it must be quick and must not wait for the transport.
  virtual void set_display_count(std::function<std::size_t()> count) = 0;
};

}  // namespace cable_transport
