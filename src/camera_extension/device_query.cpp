#include "camera_extension/device_query.h"

#include <cstdint>

namespace camera_extension {

bool virtual_camera_alive(const DeviceQueries& q) {
  constexpr std::uint32_t kMaxListBytes = 1u << 20;
  const auto size = q.list_size();
  if (size.status != 0 || size.size == 0 || size.size > kMaxListBytes || size.size % 4 != 0) return false;
  const auto list = q.list(size.size);
  if (list.status != 0 || list.size > size.size || list.size % 4 != 0 || list.size < 4) return false;
  const std::size_t count = std::min<std::size_t>(list.size / 4, list.devices.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto uid = q.uid(list.devices[i]);
    if (uid.status != 0 || uid.size != 8 || !uid.uid) continue;
    if (*uid.uid != kVirtualCameraUid) continue;
    const auto alive = q.alive(list.devices[i]);
    return alive.status == 0 && alive.size == 4 && alive.alive != 0;
  }
  return false;
}

}  // namespace camera_extension
