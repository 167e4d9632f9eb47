// The HID device sink through which keelhid presents its one virtual device: create a device
// from its properties and report descriptor, activate it, dispatch input reports with a time
// stamp each, answer the system's get/set-report requests, destroy it.
//
// Two sinks exist: the Linux user-space HID device (/dev/uhid, uhid_sink.h), used when it can
// be opened, and the simulated Mac's recording sink (recording_sink.h) otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace keelhid {

// The system service that a device is created on. They differ in their property sets (names
// and values), in activation and in how report requests are answered.
enum class Layer {
  VirtualDevice,   // the HID virtual device service (HIDVirtualDevice), macOS 15.0 and later
  UserSpaceDevice  // the IOKit user-space HID device (IOHIDUserDevice), before macOS 15.0
};

// Everything a device is created from. Optional properties are left out when absent.
struct DeviceProperties {
  Layer layer = Layer::VirtualDevice;
  std::vector<std::uint8_t> descriptor;
  std::uint32_t vendor_id = 0;
  std::uint32_t product_id = 0;
  std::string transport;
  std::string product;
  std::string manufacturer;
  std::string serial_number;
  std::optional<std::string> unique_id;
  std::optional<std::uint64_t> location_id;
  std::vector<std::pair<std::string, std::int64_t>> extra_properties;
};

enum class ReportType { Input, Output, Feature };

// Answers the system's requests for reports. Called from the sink's own thread at any time.
class ReportRequestHandler {
 public:
  virtual ~ReportRequestHandler() = default;
  virtual support::Result<std::vector<std::uint8_t>> get_report(ReportType type, std::uint8_t report_id,
                                                                std::size_t max_size) = 0;
  virtual support::Status set_report(ReportType type, std::uint8_t report_id,
                                     std::span<const std::uint8_t> data) = 0;
};

// One created device. Destroying the object destroys the device.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Starts serving report requests with `handler`. A device that is never activated refuses
  // every report request.
  virtual void activate(std::shared_ptr<ReportRequestHandler> handler) = 0;
  // Sends one input report; returns once the device has accepted or refused it.
  // `timestamp` is the monotonic instant taken just before the call.
  virtual support::Status dispatch(std::span<const std::uint8_t> report, std::chrono::nanoseconds timestamp) = 0;
};

class HidDeviceSink {
 public:
  virtual ~HidDeviceSink() = default;
  // The new device, or the reason the system refused it.
  virtual support::Result<std::unique_ptr<HidDevice>> create(const DeviceProperties& properties) = 0;
};

}  // namespace keelhid
