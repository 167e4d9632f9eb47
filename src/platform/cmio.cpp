#include "platform/cmio.h"

#include "platform/sim.h"

namespace platform::cmio {
namespace {

nlohmann::json devices() {
  auto list = sim_get("cameraDevices");
  return list.is_array() ? list : nlohmann::json::array();
}

std::optional<nlohmann::json> device(ObjectId id) {
  auto list = devices();
  if (id < kFirstDevice || id - kFirstDevice >= list.size()) return std::nullopt;
  return list[id - kFirstDevice];
}

}  // namespace

SizeAnswer device_list_size() {
  if (sim_failure("cmio.device_list_size")) return {kUnknownPropertyStatus, 0};
  return {0, static_cast<std::uint32_t>(devices().size() * sizeof(ObjectId))};
}

ListAnswer device_list(std::uint32_t buffer_size) {
  if (sim_failure("cmio.device_list")) return {kUnknownPropertyStatus, 0, {}};
  ListAnswer answer;
  const auto list = devices();
  for (std::size_t i = 0; i < list.size() && (i + 1) * sizeof(ObjectId) <= buffer_size; ++i)
    answer.devices.push_back(kFirstDevice + static_cast<ObjectId>(i));
  answer.size = static_cast<std::uint32_t>(answer.devices.size() * sizeof(ObjectId));
  return answer;
}

UidAnswer device_uid(ObjectId id) {
  if (sim_failure("cmio.device_uid")) return {kUnknownPropertyStatus, 0, std::nullopt};
  auto d = device(id);
  if (!d) return {kUnknownPropertyStatus, 0, std::nullopt};
  UidAnswer answer{0, 8, std::nullopt};
  if (d->is_object() && d->contains("uid") && (*d)["uid"].is_string()) answer.uid = (*d)["uid"].get<std::string>();
  return answer;
}

AliveAnswer device_alive(ObjectId id) {
  if (sim_failure("cmio.device_alive")) return {kUnknownPropertyStatus, 0, 0};
  auto d = device(id);
  if (!d) return {kUnknownPropertyStatus, 0, 0};
  const bool alive = d->is_object() && d->contains("alive") && (*d)["alive"].is_boolean() && (*d)["alive"].get<bool>();
  return {0, 4, alive ? 1u : 0u};
}

}  // namespace platform::cmio
