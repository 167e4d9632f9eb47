#include "helper/recording_sink.h"

#include <atomic>

#include "platform/journal.h"
#include "platform/sim.h"
#include "support/random.h"

namespace keelhid {
namespace {

std::atomic<std::uint64_t> next_device_id{1};

class RecordedDevice final : public HidDevice {
 public:
  explicit RecordedDevice(std::uint64_t id) : id_(id) {}
  ~RecordedDevice() override { platform::journal("hid.destroy", {{"device", id_}}); }

  void activate(std::shared_ptr<ReportRequestHandler> handler) override {
    handler_ = std::move(handler);
    platform::journal("hid.activate", {{"device", id_}});
  }

  support::Status dispatch(std::span<const std::uint8_t> report, std::chrono::nanoseconds timestamp) override {
    if (auto f = platform::sim_failure("hid.report")) return support::fail(*f);
    platform::journal("hid.report",
                      {{"device", id_}, {"hex", support::to_hex(report)}, {"timestamp", timestamp.count()}});
    return support::ok();
  }

 private:
  std::uint64_t id_;
  std::shared_ptr<ReportRequestHandler> handler_;
};

}  // namespace

const char* layer_name(Layer layer) {
  return layer == Layer::VirtualDevice ? "HIDVirtualDevice" : "IOHIDUserDevice";
}

nlohmann::json properties_json(const DeviceProperties& p) {
  nlohmann::json out = nlohmann::json::object();
  std::string descriptor = support::to_hex(p.descriptor);
  if (p.layer == Layer::VirtualDevice) {
    out["descriptor"] = descriptor;
    out["vendorID"] = p.vendor_id;
    out["productID"] = p.product_id;
    out["transport"] = p.transport;
    out["product"] = p.product;
    out["manufacturer"] = p.manufacturer;
    out["serialNumber"] = p.serial_number;
    if (p.unique_id) out["uniqueID"] = *p.unique_id;
    if (p.location_id) out["locationID"] = *p.location_id;
    if (!p.extra_properties.empty()) {
      nlohmann::json extra = nlohmann::json::object();
      for (const auto& [key, value] : p.extra_properties) extra[key] = value;
      out["extraProperties"] = std::move(extra);
    }
  } else {
    out["ReportDescriptor"] = descriptor;
    out["VendorID"] = p.vendor_id;
    out["ProductID"] = p.product_id;
    out["Transport"] = p.transport;
    out["Product"] = p.product;
    out["Manufacturer"] = p.manufacturer;
    out["SerialNumber"] = p.serial_number;
    if (p.location_id) out["LocationID"] = *p.location_id;
  }
  return out;
}

support::Result<std::unique_ptr<HidDevice>> RecordingSink::create(const DeviceProperties& properties) {
  if (auto f = platform::sim_failure("hid.create")) return support::fail(*f);
  std::uint64_t id = next_device_id.fetch_add(1);
  nlohmann::json fields = {{"device", id},
                           {"layer", layer_name(properties.layer)},
                           {"properties", properties_json(properties)}};
  platform::journal("hid.create", std::move(fields));
  return std::unique_ptr<HidDevice>(std::make_unique<RecordedDevice>(id));
}

}  // namespace keelhid
