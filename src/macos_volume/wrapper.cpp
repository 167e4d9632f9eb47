// The output-volume wrapper over the audio property store. Every piece of a handle's state is
// touched only on its serial queue: the flat functions enter it synchronously, and the property
// listeners deliver there.
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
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

// What one handle keeps. The queue may be taken away (the handle stops) while a listener is
// being called on another thread; a listener holds the core only weakly and finds no queue
// then.
struct Core : std::enable_shared_from_this<Core> {
  std::mutex mutex;  // guards queue
  std::unique_ptr<platform::dispatch::SerialQueue> queue;

  // Only on the queue.
  ca::ObjectId device = 0;
  std::uint64_t route_listener = 0;  // 0: none registered
  std::vector<Control> volume_controls;
  std::vector<Control> mute_controls;
  std::int32_t cached_volume = -1;
  void (*volume_changed)(void*, std::int32_t) = nullptr;
  void* volume_context = nullptr;

  // Queues `step` unless the handle has stopped.
  void post(void (*step)(Core&)) {
    std::lock_guard lock(mutex);
    if (!queue) return;
    queue->async([core = shared_from_this(), step] { step(*core); });
  }
  // A listener that posts `step` while the core lives.
  ca::Listener listener(void (*step)(Core&)) {
    return [weak = weak_from_this(), step] {
      if (auto core = weak.lock()) core->post(step);
    };
  }
};

void volume_refresh(Core& state);
void volume_rebind(Core& state);

void remove_control_listeners(Core& state) {
  for (auto* list : {&state.volume_controls, &state.mute_controls})
    for (const auto& c : *list)
      if (c.listener) ca::remove_listener(c.listener);
}

ca::Address output(std::uint32_t selector, std::uint32_t element) { return {selector, ca::kScopeOutput, element}; }

// The largest volume of every control, or none when one cannot be read or is invalid.
std::optional<float> largest_volume(const Core& state) {
  std::optional<float> largest;
  for (const auto& c : state.volume_controls) {
    auto v = ca::get_float(state.device, c.address);
    if (!v || !std::isfinite(*v) || *v < 0.0f || *v > 1.0f) return std::nullopt;
    largest = largest ? std::max(*largest, *v) : *v;
  }
  return largest;
}

void volume_refresh(Core& state) {
  std::int32_t value = -1;
  if (state.device != 0 && !state.volume_controls.empty()) {
    if (auto largest = largest_volume(state)) value = static_cast<std::int32_t>(std::round(double(*largest) * 100.0));
  }
  if (value == state.cached_volume) return;
  state.cached_volume = value;
  if (state.volume_changed) state.volume_changed(state.volume_context, value);
}

void volume_rebind(Core& state) {
  remove_control_listeners(state);
  state.device = 0;
  state.volume_controls.clear();
  state.mute_controls.clear();

  auto device = ca::get_uint(ca::kSystemObject, {ca::kDefaultOutputDevice, ca::kScopeGlobal, ca::kElementMain});
  if (device && *device != 0) {
    state.device = *device;
    if (ca::has_property(*device, output(ca::kVirtualMainVolume, ca::kElementMain))) {
      state.volume_controls.push_back({output(ca::kVirtualMainVolume, ca::kElementMain)});
    } else if (ca::has_property(*device, output(ca::kVolumeScalar, ca::kElementMain))) {
      state.volume_controls.push_back({output(ca::kVolumeScalar, ca::kElementMain)});
    } else {
      for (std::uint32_t e = 1; e <= kMaxElements; ++e)
        if (ca::has_property(*device, output(ca::kVolumeScalar, e))) state.volume_controls.push_back({output(ca::kVolumeScalar, e)});
    }
    if (ca::has_property(*device, output(ca::kMute, ca::kElementMain))) {
      state.mute_controls.push_back({output(ca::kMute, ca::kElementMain)});
    } else {
      for (std::uint32_t e = 1; e <= kMaxElements; ++e)
        if (ca::has_property(*device, output(ca::kMute, e))) state.mute_controls.push_back({output(ca::kMute, e)});
    }
    for (auto* list : {&state.volume_controls, &state.mute_controls})
      for (auto& c : *list)
        if (auto id = ca::add_listener(*device, c.address, state.listener(volume_refresh))) c.listener = *id;
  }
  volume_refresh(state);
}

bool step_volume(Core& state, bool up) {
  if (state.device == 0 || state.volume_controls.empty()) return false;
  auto largest = largest_volume(state);
  if (!largest) return false;
  for (const auto& c : state.volume_controls) {
    auto settable = ca::is_settable(state.device, c.address);
    if (!settable || !*settable) return false;
  }
  const float target = std::clamp(up ? *largest + macos_volume::kVolumeStep : *largest - macos_volume::kVolumeStep, 0.0f, 1.0f);
  bool ok = true;
  for (const auto& c : state.volume_controls) {
    auto current = ca::get_float(state.device, c.address);
    if (!current) {
      ok = false;
      break;
    }
    // Every control scaled by the same factor keeps the balance between channels.
    const float next = *largest == 0.0f ? target : *current * (target / *largest);
    if (!ca::set_float(state.device, c.address, next)) ok = false;
  }
  volume_refresh(state);
  return ok;
}

bool toggle_mute(Core& state) {
  if (state.mute_controls.empty()) return false;
  bool all_muted = true;
  for (const auto& c : state.mute_controls) {
    auto settable = ca::is_settable(state.device, c.address);
    if (!settable || !*settable) return false;
    auto value = ca::get_uint(state.device, c.address);
    if (!value) return false;
    all_muted = all_muted && *value != 0;
  }
  // A partly muted device becomes fully muted.
  const std::uint32_t next = all_muted ? 0 : 1;
  bool ok = true;
  for (const auto& c : state.mute_controls)
    if (!ca::set_uint(state.device, c.address, next)) ok = false;
  volume_refresh(state);
  return ok;
}

}  // namespace

struct orbalune_volume {
  std::shared_ptr<Core> core;

  // Runs `block` on the queue and waits for it; false when the handle has stopped.
  template <class F>
  bool on_queue(F&& block) {
    platform::dispatch::SerialQueue* queue = nullptr;
    {
      std::lock_guard lock(core->mutex);
      queue = core->queue.get();
    }
    if (!queue) return false;
    queue->sync([&] { block(*core); });
    return true;
  }
};

extern "C" orbalune_volume* orbalune_output_volume_start(void) {
  auto core = std::make_shared<Core>();
  try {
    core->queue = std::make_unique<platform::dispatch::SerialQueue>("orbalune-volume");
  } catch (const std::system_error&) {
    return nullptr;
  }
  auto* volume = new orbalune_volume{std::move(core)};
  volume->on_queue([](Core& state) {
    auto id = ca::add_listener(ca::kSystemObject, {ca::kDefaultOutputDevice, ca::kScopeGlobal, ca::kElementMain},
                               state.listener(volume_rebind));
    if (id) state.route_listener = *id;
    volume_rebind(state);
  });
  return volume;
}

extern "C" void orbalune_output_volume_stop(orbalune_volume* volume) {
  if (!volume) return;
  volume->on_queue([](Core& state) {
    if (state.route_listener) ca::remove_listener(state.route_listener);
    state.route_listener = 0;
    remove_control_listeners(state);
    state.volume_controls.clear();
    state.mute_controls.clear();
    state.device = 0;
    state.volume_changed = nullptr;
    state.volume_context = nullptr;
  });
  std::unique_ptr<platform::dispatch::SerialQueue> queue;
  {
    std::lock_guard lock(volume->core->mutex);
    queue = std::move(volume->core->queue);
  }
  queue.reset();  // runs what a listener queued meanwhile, then joins
  delete volume;
}

extern "C" std::int32_t orbalune_output_volume(orbalune_volume* volume) {
  std::int32_t value = -1;
  if (volume) volume->on_queue([&](Core& state) { value = state.cached_volume; });
  return value;
}

extern "C" void orbalune_output_volume_watch(orbalune_volume* volume, void (*callback)(void*, std::int32_t),
                                             void* context) {
  if (!volume) return;
  volume->on_queue([&](Core& state) {
    state.volume_changed = callback;
    state.volume_context = callback ? context : nullptr;
    if (callback) callback(context, state.cached_volume);
  });
}

extern "C" bool orbalune_output_volume_command(orbalune_volume* volume, std::int32_t command) {
  bool ok = false;
  if (!volume) return false;
  volume->on_queue([&](Core& state) {
    switch (command) {
      case macos_volume::kVolumeUp:
        ok = step_volume(state, true);
        break;
      case macos_volume::kVolumeDown:
        ok = step_volume(state, false);
        break;
      case macos_volume::kMuteToggle:
        ok = toggle_mute(state);
        break;
      default:
        volume_refresh(state);
        ok = false;
    }
  });
  return ok;
}
