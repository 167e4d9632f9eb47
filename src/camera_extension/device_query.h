// Whether the virtual camera device is listed and alive, asked through the CoreMediaIO device
// properties. The desktop asks it in process; the discovery probe asks it in a loop.
#pragma once

#include <functional>
#include <string_view>

#include "platform/cmio.h"

namespace camera_extension {

// The UID under which the camera extension publishes the virtual camera.
inline constexpr std::string_view kVirtualCameraUid = "B2C8B733-EAC7-4DCA-BA2A-BEE0E7D16B77";

// The property calls, replaceable so that odd answers can be tried.
struct DeviceQueries {
  std::function<platform::cmio::SizeAnswer()> list_size = platform::cmio::device_list_size;
  std::function<platform::cmio::ListAnswer(std::uint32_t)> list = platform::cmio::device_list;
  std::function<platform::cmio::UidAnswer(platform::cmio::ObjectId)> uid = platform::cmio::device_uid;
  std::function<platform::cmio::AliveAnswer(platform::cmio::ObjectId)> alive = platform::cmio::device_alive;
};

// One look: the device list (its size 1 byte to 1 MiB and a multiple of 4; what comes back no
// larger than asked, a multiple of 4 and at least one device), the first device whose UID is
// the virtual camera's (a UID counts only when its answer is 8 bytes), and that device's alive
// flag (4 bytes, non-zero). Every failed call or odd size answers false.
bool virtual_camera_alive(const DeviceQueries& queries = {});

}  // namespace camera_extension
