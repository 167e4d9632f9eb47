// The iOS link: iPhones and iPads reached through the USB multiplexing service. Everything here
// runs on the single-threaded runtime of the thread "Orbalune-iOS-USB": the device loop, one
// task per attached device, and per connection a reader task, a writer task and the cable
// session, bridged over the same frames as the Android link.
//
// Include only where the link is started or tested: this header brings in Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cable_transport/cable_session.h"
#include "cable_transport/usbmux_client.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "support/result.h"

namespace cable_transport {

// The TCP port on the phone where the app accepts cable sessions.
inline constexpr std::uint16_t kIosCablePort = 4179;

inline constexpr std::string_view kIosServiceTimedOut = "Apple USB service check timed out; restart the Apple USB service.";
inline constexpr std::string_view kIosListTimedOut =
    "Apple USB device check timed out; reconnect the device or restart the Apple USB service.";
inline constexpr std::string_view kIosConnectTimedOut = "Apple USB connection timed out; unlock the device and open Orbalune.";
inline constexpr std::string_view kUsbWriteStalled = "USB write stalled; reconnecting";
inline constexpr std::string_view kWriteZero = "write zero";

struct IosLinkTimings {
  std::chrono::milliseconds service_connect{3000};
  std::chrono::milliseconds list{3000};
  std::chrono::milliseconds pass_pause{2000};
  std::chrono::milliseconds device_connect{6000};  // the service connection included
};

struct IosLinkOptions {
  IosLinkTimings timings;
  CableSessionOptions session;  // passed to every cable session of the link
};

// The UDIDs that have a device task (the "USB device lock"). A UDID enters when its task
// starts and leaves when the task ends.
class IosDevices {
 public:
  bool insert(const std::string& udid);
  void erase(const std::string& udid);
  bool contains(const std::string& udid) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> udids_;
};

// The device loop: a pass every 2 seconds for ever.
boost::asio::awaitable<void> run_ios_usbmux(server::RunContext ctx);
boost::asio::awaitable<void> run_ios_usbmux(server::RunContext ctx, IosLinkOptions options);

// One pass of the device loop: connect to the service (3 s), list the devices (3 s), record the
// outcome in the cable diagnostics, and start a device task for every USB-attached device that
// has none. Device tasks run on after the pass.
boost::asio::awaitable<void> ios_device_pass(server::RunContext ctx, std::shared_ptr<IosDevices> devices,
                                             IosLinkOptions options);

// Connects to TCP port 4179 of the device (service connection included, within 6 s) under the
// program label "Orbalune-{udid}", then bridges the stream to a cable session. Success when
// the connection ended in an orderly way (the session ended first).
boost::asio::awaitable<support::Status> connect_ios_device(server::RunContext ctx, std::string udid,
                                                           std::uint32_t device_id, IosLinkOptions options = {});

// Reader, writer and cable session over one stream; whichever ends first ends the others.
// The reader's or the writer's outcome when one of them ended first; success when the session
// did.
boost::asio::awaitable<support::Status> run_stream_bridge(boost::asio::local::stream_protocol::socket stream,
                                                          server::RunContext ctx, std::string platform,
                                                          CableSessionOptions options = {});

}  // namespace cable_transport
