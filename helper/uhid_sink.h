// The Linux user-space HID device (/dev/uhid): each device is one open file of the uhid
// character device, created with UHID_CREATE2 (descriptor, vendor, product, names), fed with
// UHID_INPUT2 per report and destroyed with UHID_DESTROY. A reader thread answers the kernel's
// get-report and set-report requests through the device's handler (an error while the device
// has none) and drains the other events.
//
// The kernel stamps input events itself when it receives them, so the time stamp given to
// dispatch is not passed on.
#pragma once

#include <string>

#include "helper/hid_device.h"

namespace keelhid {

inline constexpr const char* kDefaultUhidPath = "/dev/uhid";

class UhidSink final : public HidDeviceSink {
 public:
  explicit UhidSink(std::string path = kDefaultUhidPath) : path_(std::move(path)) {}
  support::Result<std::unique_ptr<HidDevice>> create(const DeviceProperties& properties) override;

 private:
  std::string path_;
};

// True when `path` opens for reading and writing (the node exists and this process may use it).
bool uhid_available(const std::string& path);

// Creates a device on `fd`, an open uhid file (or anything that carries one uhid event per
// read and write, such as a sequenced-packet socket). The device owns `fd` from here on, also
// when creation fails.
support::Result<std::unique_ptr<HidDevice>> create_uhid_device(int fd, const DeviceProperties& properties);

}  // namespace keelhid
