// The output-volume wrapper over the audio property store. Every piece of its state is touched
// only on its serial queue: the three flat functions enter it synchronously, and the property
// listeners deliver there.
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "macos_volume/macos_volume.h"
#include "platform/coreaudio.h"
#include "platform/dispatch.h"

namespace {

namespace ca = platform::coreaudio;

constexpr std::uint32_t kMaxElements = 64;

struct Control {
  ca::Address address;
  std::uint64_t listener = 0;  // 0: none registered
};

struct VolumeState {
  ca::ObjectId device = 0;
  std::vector<Control> volume_controls;
  std::vector<Control> mute_controls;
  std::int32_t cached_volume = -1;
  void (*volume_changed)(std::int32_t) = nullptr;
};

platform::dispatch::SerialQueue* volume_queue = nullptr;
VolumeState* state = nullptr;  // only on the queue

void volume_refresh();
void volume_rebind();

// The device listener, registered on every volume and mute control.
void device_listener() { volume_queue->async(volume_refresh); }
// The route listener, on the system object's default output device.
void route_listener() { volume_queue->async(volume_rebind); }

void setup_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: listeners may deliver until the process ends.
    volume_queue = new platform::dispatch::SerialQueue("orbalune-volume");
    state = new VolumeState;
    volume_queue->sync([] {
      (void)ca::add_listener(ca::kSystemObject, {ca::kDefaultOutputDevice, ca::kScopeGlobal, ca::kElementMain},
                             route_listener);
      volume_rebind();
    });
  });
}

ca::Address output(std::uint32_t selector, std::uint32_t element) { return {selector, ca::kScopeOutput, element}; }

// The largest volume of every control, or none when one cannot be read or is invalid.
std::optional<float> largest_volume() {
  std::optional<float> largest;
  for (const auto& c : state->volume_controls) {
    auto v = ca::get_float(state->device, c.address);
    if (!v || !std::isfinite(*v) || *v < 0.0f || *v > 1.0f) return std::nullopt;
    largest = largest ? std::max(*largest, *v) : *v;
  }
  return largest;
}

void volume_refresh() {
  std::int32_t value = -1;
  if (state->device != 0 && !state->volume_controls.empty()) {
    if (auto largest = largest_volume()) value = static_cast<std::int32_t>(std::round(double(*largest) * 100.0));
  }
  if (value == state->cached_volume) return;
  state->cached_volume = value;
  if (state->volume_changed) state->volume_changed(value);
}

void volume_rebind() {
  for (auto* list : {&state->volume_controls, &state->mute_controls})
    for (const auto& c : *list)
      if (c.listener) ca::remove_listener(c.listener);
  state->device = 0;
  state->volume_controls.clear();
  state->mute_controls.clear();

  auto device = ca::get_uint(ca::kSystemObject, {ca::kDefaultOutputDevice, ca::kScopeGlobal, ca::kElementMain});
  if (device && *device != 0) {
    state->device = *device;
    if (ca::has_property(*device, output(ca::kVirtualMainVolume, ca::kElementMain))) {
      state->volume_controls.push_back({output(ca::kVirtualMainVolume, ca::kElementMain)});
    } else if (ca::has_property(*device, output(ca::kVolumeScalar, ca::kElementMain))) {
      state->volume_controls.push_back({output(ca::kVolumeScalar, ca::kElementMain)});
    } else {
      for (std::uint32_t e = 1; e <= kMaxElements; ++e)
        if (ca::has_property(*device, output(ca::kVolumeScalar, e))) state->volume_controls.push_back({output(ca::kVolumeScalar, e)});
    }
    if (ca::has_property(*device, output(ca::kMute, ca::kElementMain))) {
      state->mute_controls.push_back({output(ca::kMute, ca::kElementMain)});
    } else {
      for (std::uint32_t e = 1; e <= kMaxElements; ++e)
        if (ca::has_property(*device, output(ca::kMute, e))) state->mute_controls.push_back({output(ca::kMute, e)});
    }
    for (auto* list : {&state->volume_controls, &state->mute_controls})
      for (auto& c : *list)
        if (auto id = ca::add_listener(*device, c.address, device_listener)) c.listener = *id;
  }
  volume_refresh();
}

bool step_volume(bool up) {
  if (state->device == 0 || state->volume_controls.empty()) return false;
  auto largest = largest_volume();
  if (!largest) return false;
  for (const auto& c : state->volume_controls) {
    auto settable = ca::is_settable(state->device, c.address);
    if (!settable || !*settable) return false;
  }
  const float target = std::clamp(up ? *largest + macos_volume::kVolumeStep : *largest - macos_volume::kVolumeStep, 0.0f, 1.0f);
  bool ok = true;
  for (const auto& c : state->volume_controls) {
    auto current = ca::get_float(state->device, c.address);
    if (!current) {
      ok = false;
      break;
    }
    // Every control scaled by the same factor keeps the balance between channels.
    const float next = *largest == 0.0f ? target : *current * (target / *largest);
    if (!ca::set_float(state->device, c.address, next)) ok = false;
  }
  volume_refresh();
  return ok;
}

bool toggle_mute() {
  if (state->mute_controls.empty()) return false;
  bool all_muted = true;
  for (const auto& c : state->mute_controls) {
    auto settable = ca::is_settable(state->device, c.address);
    if (!settable || !*settable) return false;
    auto value = ca::get_uint(state->device, c.address);
    if (!value) return false;
    all_muted = all_muted && *value != 0;
  }
  // A partly muted device becomes fully muted.
  const std::uint32_t next = all_muted ? 0 : 1;
  bool ok = true;
  for (const auto& c : state->mute_controls)
    if (!ca::set_uint(state->device, c.address, next)) ok = false;
  volume_refresh();
  return ok;
}

}  // namespace

extern "C" std::int32_t orbalune_output_volume(void) {
  setup_once();
  std::int32_t value = -1;
  volume_queue->sync([&] { value = state->cached_volume; });
  return value;
}

extern "C" void orbalune_output_volume_watch(void (*callback)(std::int32_t)) {
  setup_once();
  volume_queue->sync([&] {
    state->volume_changed = callback;
    if (callback) callback(state->cached_volume);
  });
}

extern "C" bool orbalune_output_volume_command(std::int32_t command) {
  setup_once();
  bool ok = false;
  volume_queue->sync([&] {
    switch (command) {
      case macos_volume::kVolumeUp:
        ok = step_volume(true);
        break;
      case macos_volume::kVolumeDown:
        ok = step_volume(false);
        break;
      case macos_volume::kMuteToggle:
        ok = toggle_mute();
        break;
      default:
        volume_refresh();
        ok = false;
    }
  });
  return ok;
}
