// The simulated Mac's HID device service: it creates no device but journals every device it
// is asked to create ("hid.create", with the layer's own property names and the descriptor
// as lower-case hex), its activation ("hid.activate"), every report ("hid.report", the bytes
// as lower-case hex) and its release ("hid.destroy"). Injected failures of "hid.create" and
// "hid.report" (platform::sim_fail, or "failures" in the seeded state) refuse a device or a
// report with the injected sentence.
#pragma once

#include <nlohmann/json.hpp>

#include "helper/hid_device.h"

namespace keelhid {

class RecordingSink final : public HidDeviceSink {
 public:
  support::Result<std::unique_ptr<HidDevice>> create(const DeviceProperties& properties) override;
};

// The properties as the layer names them: the virtual device service's field names
// ("descriptor", "vendorID", ..., "extraProperties") or the user-space device's dictionary
// keys ("ReportDescriptor", "VendorID", ...). Absent optional properties are left out.
nlohmann::json properties_json(const DeviceProperties& properties);

// The name under which a layer's devices are journaled: "HIDVirtualDevice" or "IOHIDUserDevice".
const char* layer_name(Layer layer);

}  // namespace keelhid
