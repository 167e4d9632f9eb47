// CoreMediaIO device properties, as the simulated Mac offers them.
//
// Simulated: the state key "cameraDevices" holds [{"uid": text, "alive": bool}, ...] (empty
// by default); device object ids are kFirstDevice, kFirstDevice + 1, ... in list order. Each
// call answers like the property call it stands for: a status (0 for success), the size of
// the data in bytes, and the data. Failures by api name ("cmio.device_list_size",
// "cmio.device_list", "cmio.device_uid", "cmio.device_alive") answer kUnknownPropertyStatus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::cmio {

using ObjectId = std::uint32_t;
inline constexpr ObjectId kFirstDevice = 32;
inline constexpr std::int32_t kUnknownPropertyStatus = 0x77686f3f;  // 'who?'

struct SizeAnswer {
  std::int32_t status = 0;
  std::uint32_t size = 0;
};
// The size of the system object's device list ('dev#').
SizeAnswer device_list_size();

struct ListAnswer {
  std::int32_t status = 0;
  std::uint32_t size = 0;  // bytes written
  std::vector<ObjectId> devices;
};
// The device list read into a buffer of `buffer_size` bytes.
ListAnswer device_list(std::uint32_t buffer_size);

struct UidAnswer {
  std::int32_t status = 0;
  std::uint32_t size = 0;  // 8: one string reference
  std::optional<std::string> uid;
};
// A device's UID ('uid ').
UidAnswer device_uid(ObjectId device);

struct AliveAnswer {
  std::int32_t status = 0;
  std::uint32_t size = 0;  // 4
  std::uint32_t alive = 0;
};
// A device's alive flag ('livn').
AliveAnswer device_alive(ObjectId device);

}  // namespace platform::cmio
