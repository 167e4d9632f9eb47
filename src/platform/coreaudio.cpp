#include "platform/coreaudio.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::coreaudio {
namespace {

struct Property {
  Address address;
  double value = 0;
  bool settable = true;
};

struct Registration {
  ObjectId object;
  Address address;
  std::shared_ptr<Listener> listener;
};

// A non-negative whole number below 2^32 (object ids, elements); 0 otherwise.
std::uint32_t id_of(const nlohmann::json& v) {
  if (!v.is_number_integer()) return 0;
  const auto n = v.get<std::int64_t>();
  return n >= 0 && n <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(n) : 0;
}

struct Store {
  std::mutex mutex;
  unsigned generation = ~0u;
  ObjectId default_device = 0;
  ObjectId default_input = kBuiltInMicrophone;
  std::map<std::string, ObjectId> uids;
  std::map<ObjectId, std::vector<Property>> devices;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Registration> listeners;

  void load_locked() {
    const unsigned now = sim_generation();
    if (now == generation) return;
    generation = now;
    shut_down_audio_server();  // the defaults go back to the seed's
    devices.clear();
    default_device = 0;
    default_input = kBuiltInMicrophone;
    uids = {{"BuiltInMicrophoneDevice", kBuiltInMicrophone}, {"BuiltInSpeakerDevice", kBuiltInSpeaker}};
    auto audio = sim_get("audio");
    if (!audio.is_object()) return;
    if (auto d = audio.find("defaultOutputDevice"); d != audio.end()) default_device = id_of(*d);
    if (auto d = audio.find("defaultInputDevice"); d != audio.end()) default_input = id_of(*d);
    auto list = audio.find("devices");
    if (list == audio.end() || !list->is_array()) return;
    for (const auto& dev : *list) {
      if (!dev.is_object() || !dev.contains("id") || id_of(dev["id"]) == 0) continue;
      auto& props = devices[id_of(dev["id"])];
      if (auto u = dev.find("uid"); u != dev.end() && u->is_string()) uids[u->get<std::string>()] = id_of(dev["id"]);
      auto p = dev.find("properties");
      if (p == dev.end() || !p->is_array()) continue;
      for (const auto& e : *p) {
        if (!e.is_object()) continue;
        auto text = [&](const char* key) { return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string(); };
        std::string sel = text("selector"), scope = text("scope");
        if (sel.size() != 4 || scope.size() != 4) continue;
        Property prop;
        prop.address.selector = fourcc_of(sel);
        prop.address.scope = fourcc_of(scope);
        prop.address.element = e.contains("element") ? id_of(e["element"]) : 0;
        prop.value = e.contains("value") && e["value"].is_number() ? e["value"].get<double>() : 0;
        prop.settable = !(e.contains("settable") && e["settable"].is_boolean() && !e["settable"].get<bool>());
        props.push_back(prop);
      }
    }
  }

  static std::uint32_t fourcc_of(const std::string& s) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
  }

  Property* find_locked(ObjectId object, const Address& a) {
    auto it = devices.find(object);
    if (it == devices.end()) return nullptr;
    for (auto& p : it->second)
      if (p.address == a) return &p;
    return nullptr;
  }

  std::vector<std::shared_ptr<Listener>> listeners_of_locked(ObjectId object, const Address& a) {
    std::vector<std::shared_ptr<Listener>> out;
    for (auto& [id, r] : listeners)
      if (r.object == object && r.address == a) out.push_back(r.listener);
    return out;
  }
};

Store& store() {
  static Store& s = *new Store;
  return s;
}

bool is_system_default(ObjectId object, const Address& a) {
  return object == kSystemObject && a.selector == kDefaultOutputDevice && a.scope == kScopeGlobal && a.element == kElementMain;
}

support::Result<double> get_value(ObjectId object, const Address& a) {
  if (auto f = sim_failure("coreaudio.get_property")) return support::fail(*f);
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.load_locked();
  if (is_system_default(object, a)) return double(s.default_device);
  if (auto* p = s.find_locked(object, a)) return p->value;
  return support::fail("unknown property");
}

support::Status set_value(ObjectId object, const Address& a, double value, nlohmann::json journaled) {
  if (auto f = sim_failure("coreaudio.set_property")) return support::fail(*f);
  std::vector<std::shared_ptr<Listener>> notify;
  {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.load_locked();
    auto* p = s.find_locked(object, a);
    if (!p) return support::fail("unknown property");
    if (!p->settable) return support::fail("property is not settable");
    p->value = value;
    notify = s.listeners_of_locked(object, a);
  }
  journal("coreaudio.set_property", {{"object", object},
                                     {"selector", fourcc_text(a.selector)},
                                     {"scope", fourcc_text(a.scope)},
                                     {"element", a.element},
                                     {"value", std::move(journaled)}});
  for (auto& l : notify) (*l)();
  return {};
}

}  // namespace

std::string fourcc_text(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

bool has_property(ObjectId object, const Address& address) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.load_locked();
  return is_system_default(object, address) || s.find_locked(object, address) != nullptr;
}

support::Result<float> get_float(ObjectId object, const Address& address) {
  auto v = get_value(object, address);
  if (!v) return support::fail(v.error());
  return static_cast<float>(*v);
}

support::Result<std::uint32_t> get_uint(ObjectId object, const Address& address) {
  auto v = get_value(object, address);
  if (!v) return support::fail(v.error());
  if (!(*v >= 0 && *v <= 4294967295.0)) return support::fail("value out of range");
  return static_cast<std::uint32_t>(*v);
}

support::Result<bool> is_settable(ObjectId object, const Address& address) {
  if (auto f = sim_failure("coreaudio.is_settable")) return support::fail(*f);
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.load_locked();
  if (auto* p = s.find_locked(object, address)) return p->settable;
  return support::fail("unknown property");
}

support::Status set_float(ObjectId object, const Address& address, float value) {
  return set_value(object, address, value, static_cast<double>(value));
}

support::Status set_uint(ObjectId object, const Address& address, std::uint32_t value) {
  return set_value(object, address, value, value);
}

support::Result<std::uint64_t> add_listener(ObjectId object, const Address& address, Listener listener) {
  if (auto f = sim_failure("coreaudio.add_listener")) return support::fail(*f);
  auto& s = store();
  std::lock_guard lock(s.mutex);
  const std::uint64_t id = s.next_id++;
  s.listeners.emplace(id, Registration{object, address, std::make_shared<Listener>(std::move(listener))});
  return id;
}

void remove_listener(std::uint64_t id) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.listeners.erase(id);
}

void set_default_output_device(ObjectId device) {
  std::vector<std::shared_ptr<Listener>> notify;
  {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.load_locked();
    s.default_device = device;
    notify = s.listeners_of_locked(kSystemObject, Address{kDefaultOutputDevice, kScopeGlobal, kElementMain});
  }
  for (auto& l : notify) (*l)();
}


// ---- The system audio server ------------------------------------------------------------------

namespace {

constexpr OSStatus kUnspecified = kAudioHardwareUnspecifiedError;
constexpr UInt32 kIoPeriod = kOrbaluneAudioZeroTimeStampPeriod;  // 512 device frames
constexpr UInt32 kIoClient = 1;

// What the stand-in offers a plug-in as its host.
OSStatus host_properties_changed(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*) {
  return kAudioHardwareNoError;
}
OSStatus host_copy_from_storage(AudioServerPlugInHostRef, cf::CFStringRef, cf::CFPropertyListRef* out) {
  if (out) *out = nullptr;
  return kAudioHardwareUnknownPropertyError;
}
OSStatus host_write_to_storage(AudioServerPlugInHostRef, cf::CFStringRef, cf::CFPropertyListRef) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus host_delete_from_storage(AudioServerPlugInHostRef, cf::CFStringRef) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus host_request_change(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareUnsupportedOperationError;
}

const AudioServerPlugInHostInterface kHost = {sizeof(AudioServerPlugInHostInterface), &host_properties_changed,
                                              &host_copy_from_storage, &host_write_to_storage,
                                              &host_delete_from_storage, &host_request_change};

struct PlugIn {
  std::string path;
  void* library = nullptr;
  AudioServerPlugInDriverRef driver = nullptr;
};

struct Server {
  std::mutex mutex;  // the plug-in and the IO thread (never held while calling the plug-in's IO)
  std::optional<PlugIn> plugin;
  std::vector<PlugIn> retired;  // loaded once, never unloaded
  std::thread io;
  std::atomic<bool> io_run{false};
  bool io_started = false;
};

Server& server() {
  static Server& s = *new Server;
  return s;
}

// Loads the plug-in named by "audioDriverPath" (once per path); null without one.
AudioServerPlugInDriverRef driver_locked(Server& s) {
  auto path = sim_get("audioDriverPath");
  if (!path.is_string()) return nullptr;
  const std::string p = path.get<std::string>();
  if (s.plugin && s.plugin->path == p) return s.plugin->driver;
  for (auto& old : s.retired)
    if (old.path == p) return old.driver;
  void* library = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(::dlsym(library, kOrbaluneAudioFactoryName));
  if (!factory) return nullptr;
  cf::CFUUIDRef type = cf::CFUUIDCreateFromUUIDBytes(nullptr, kAudioServerPlugInTypeUUID);
  void* unknown = factory(nullptr, type);
  cf::CFRelease(type);
  if (!unknown) return nullptr;
  auto base = *static_cast<AudioServerPlugInDriverInterface**>(unknown);
  void* iface = nullptr;
  if (base->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUID, &iface) != S_OK || !iface) return nullptr;
  auto driver = static_cast<AudioServerPlugInDriverRef>(iface);
  if ((*driver)->Initialize(driver, &kHost) != kAudioHardwareNoError) return nullptr;
  if (s.plugin) s.retired.push_back(*s.plugin);
  s.plugin = PlugIn{p, library, driver};
  return driver;
}

AudioServerPlugInDriverRef current_driver() {
  auto& s = server();
  std::lock_guard lock(s.mutex);
  return driver_locked(s);
}

void custom_call_delay(UInt32 selector) {
  if (selector != kOrbaluneAudioConfiguration && selector != kOrbaluneAudioMicrophone &&
      selector != kOrbaluneAudioSpeaker)
    return;
  auto delay = sim_get("audioCallDelayMs");
  if (delay.is_number() && delay.get<double>() > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(delay.get<double>() * 1000)));
}

void sleep_until_host(UInt64 host_time) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(host_time / 1'000'000'000u);
  t.tv_nsec = static_cast<long>(host_time % 1'000'000'000u);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// The IO thread: every 512 frames, ReadInput for the period just passed, then WriteMix for the next.
void io_loop(AudioServerPlugInDriverRef driver, float playback) {
  auto& s = server();
  const AudioObjectID device = kOrbaluneAudioDeviceObject;
  if ((*driver)->StartIO(driver, device, kIoClient) != kAudioHardwareNoError) return;
  std::vector<float> input(kIoPeriod), output(kIoPeriod, playback);
  std::optional<Float64> next_input;  // first frame of the next input period to read
  UInt64 cycle = 0;
  while (s.io_run.load()) {
    Float64 zero_sample = 0;
    UInt64 zero_host = 0, seed = 0;
    if ((*driver)->GetZeroTimeStamp(driver, device, kIoClient, &zero_sample, &zero_host, &seed) != kAudioHardwareNoError)
      break;
    if (!next_input) next_input = zero_sample;
    while (*next_input + kIoPeriod <= zero_sample && s.io_run.load()) {
      AudioServerPlugInIOCycleInfo info;
      info.mIOCycleCounter = ++cycle;
      info.mNominalIOBufferFrameSize = kIoPeriod;
      info.mInputTime.mSampleTime = *next_input;
      info.mInputTime.mFlags = kAudioTimeStampSampleTimeValid;
      // Four periods ahead of the one now running, so a late wake-up still writes in time.
      info.mOutputTime.mSampleTime = *next_input + 5.0 * kIoPeriod;
      info.mOutputTime.mFlags = kAudioTimeStampSampleTimeValid;
      std::fill(input.begin(), input.end(), 0.0f);
      (*driver)->BeginIOOperation(driver, device, kIoClient, kAudioServerPlugInIOOperationReadInput, kIoPeriod, &info);
      (*driver)->DoIOOperation(driver, device, kOrbaluneAudioInputStream, kIoClient,
                               kAudioServerPlugInIOOperationReadInput, kIoPeriod, &info, input.data(), nullptr);
      (*driver)->EndIOOperation(driver, device, kIoClient, kAudioServerPlugInIOOperationReadInput, kIoPeriod, &info);
      if (std::any_of(input.begin(), input.end(), [](float v) { return v != 0.0f; })) {
        nlohmann::json samples = nlohmann::json::array();
        for (float v : input) samples.push_back(static_cast<std::int64_t>(std::lround(double(v) * 32768.0)));
        journal("coreaudio.input", {{"frame", static_cast<std::int64_t>(*next_input)}, {"samples", std::move(samples)}});
      }
      std::fill(output.begin(), output.end(), playback);
      (*driver)->BeginIOOperation(driver, device, kIoClient, kAudioServerPlugInIOOperationWriteMix, kIoPeriod, &info);
      (*driver)->DoIOOperation(driver, device, kOrbaluneAudioOutputStream, kIoClient,
                               kAudioServerPlugInIOOperationWriteMix, kIoPeriod, &info, output.data(), nullptr);
      (*driver)->EndIOOperation(driver, device, kIoClient, kAudioServerPlugInIOOperationWriteMix, kIoPeriod, &info);
      *next_input += kIoPeriod;
    }
    // Until the next period boundary.
    sleep_until_host(zero_host + UInt64(double(kIoPeriod) * 1e9 / kOrbaluneAudioSampleRate) + 200'000);
  }
  (*driver)->StopIO(driver, device, kIoClient);
}

void stop_io() {
  auto& s = server();
  std::thread io;
  {
    std::lock_guard lock(s.mutex);
    s.io_run.store(false);
    io = std::move(s.io);
    s.io_started = false;
  }
  if (io.joinable()) io.join();
}

// Starts or ends the IO thread as the virtual device is, or is no longer, a default device.
void follow_defaults(bool virtual_is_default) {
  auto& s = server();
  if (!virtual_is_default) {
    stop_io();
    return;
  }
  std::lock_guard lock(s.mutex);
  if (s.io_started) return;
  auto driver = driver_locked(s);
  if (!driver) return;
  auto playback = sim_get("speakerPlayback");
  const float value = playback.is_number() ? playback.get<float>() : 0.0f;
  s.io_run.store(true);
  s.io_started = true;
  s.io = std::thread(io_loop, driver, value);
  static const bool registered = [] {
    std::atexit([] { stop_io(); });
    return true;
  }();
  (void)registered;
}

bool is_system(ObjectId object, const AudioObjectPropertyAddress& a, UInt32 selector) {
  return object == kSystemObject && a.mSelector == selector;
}

OSStatus translate_uid(UInt32 qualifier_size, const void* qualifier, UInt32* io_size, void* out) {
  if (auto f = sim_failure("coreaudio.translate_uid")) return kUnspecified;
  if (qualifier_size != sizeof(cf::CFStringRef) || !qualifier) return kAudioHardwareBadPropertySizeError;
  if (!io_size || *io_size < sizeof(UInt32) || !out) return kAudioHardwareBadPropertySizeError;
  cf::CFStringRef uid = nullptr;
  std::memcpy(&uid, qualifier, sizeof uid);
  ObjectId found = 0;
  {
    auto& st = store();
    std::lock_guard lock(st.mutex);
    st.load_locked();
    if (auto it = st.uids.find(std::string(cf::string_view_of(uid))); it != st.uids.end()) found = it->second;
  }
  if (found == 0) {
    if (auto driver = current_driver()) {
      AudioObjectPropertyAddress a{kAudioPlugInPropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                   kAudioObjectPropertyElementMain};
      UInt32 plugin_device = 0, size = sizeof plugin_device;
      if ((*driver)->GetPropertyData(driver, kOrbaluneAudioPlugInObject, ::getpid(), &a, qualifier_size, qualifier,
                                     sizeof plugin_device, &size, &plugin_device) == kAudioHardwareNoError &&
          plugin_device == kOrbaluneAudioDeviceObject)
        found = kVirtualDevice;
    }
  }
  std::memcpy(out, &found, sizeof found);
  *io_size = sizeof found;
  return kAudioHardwareNoError;
}

}  // namespace

OSStatus get_property_data(ObjectId object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                           const void* qualifier, UInt32* io_size, void* out) {
  if (auto f = sim_failure("coreaudio.get_property")) return kUnspecified;
  if (is_system(object, address, kAudioHardwarePropertyTranslateUIDToDevice))
    return translate_uid(qualifier_size, qualifier, io_size, out);
  if (is_system(object, address, kAudioHardwarePropertyDefaultInputDevice) ||
      is_system(object, address, kAudioHardwarePropertyDefaultOutputDevice)) {
    if (!io_size || *io_size < sizeof(UInt32) || !out) return kAudioHardwareBadPropertySizeError;
    ObjectId id = 0;
    {
      auto& st = store();
      std::lock_guard lock(st.mutex);
      st.load_locked();
      id = address.mSelector == kAudioHardwarePropertyDefaultInputDevice ? st.default_input : st.default_device;
    }
    std::memcpy(out, &id, sizeof id);
    *io_size = sizeof id;
    return kAudioHardwareNoError;
  }
  if (object == kVirtualDevice) {
    auto driver = current_driver();
    if (!driver) return kAudioHardwareBadObjectError;
    custom_call_delay(address.mSelector);
    UInt32 room = io_size ? *io_size : 0;
    return (*driver)->GetPropertyData(driver, kOrbaluneAudioDeviceObject, ::getpid(), &address, qualifier_size,
                                      qualifier, room, io_size, out);
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus set_property_data(ObjectId object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                           const void* qualifier, UInt32 size, const void* data) {
  if (auto f = sim_failure("coreaudio.set_property")) return kUnspecified;
  const bool input = is_system(object, address, kAudioHardwarePropertyDefaultInputDevice);
  if (input || is_system(object, address, kAudioHardwarePropertyDefaultOutputDevice)) {
    if (size != sizeof(UInt32) || !data) return kAudioHardwareBadPropertySizeError;
    if (auto f = sim_failure("coreaudio.set_default_device")) return kUnspecified;
    ObjectId id = 0;
    std::memcpy(&id, data, sizeof id);
    if (id == kVirtualDevice && !current_driver()) return kAudioHardwareBadDeviceError;
    std::vector<std::shared_ptr<Listener>> notify;
    bool virtual_is_default = false;
    {
      auto& st = store();
      std::lock_guard lock(st.mutex);
      st.load_locked();
      if (input) {
        st.default_input = id;
      } else {
        st.default_device = id;
        notify = st.listeners_of_locked(kSystemObject, Address{kDefaultOutputDevice, kScopeGlobal, kElementMain});
      }
      virtual_is_default = st.default_input == kVirtualDevice || st.default_device == kVirtualDevice;
    }
    journal("coreaudio.default_device", {{"direction", input ? "input" : "output"}, {"device", id}});
    follow_defaults(virtual_is_default);
    for (auto& l : notify) (*l)();
    return kAudioHardwareNoError;
  }
  if (object == kVirtualDevice) {
    auto driver = current_driver();
    if (!driver) return kAudioHardwareBadObjectError;
    custom_call_delay(address.mSelector);
    const OSStatus status = (*driver)->SetPropertyData(driver, kOrbaluneAudioDeviceObject, ::getpid(), &address,
                                                       qualifier_size, qualifier, size, data);
    if (address.mSelector == kOrbaluneAudioConfiguration) {
      // The switches only; the nonce is the caller's secret.
      cf::CFDataRef record = nullptr;
      if (size == sizeof record && data) std::memcpy(&record, data, sizeof record);
      nlohmann::json value = nullptr;
      if (cf::CFGetTypeID(record) == cf::kCFDataTypeID && cf::CFDataGetLength(record) >= 3)
        value = {{"microphone", cf::CFDataGetBytePtr(record)[1] != 0}, {"speaker", cf::CFDataGetBytePtr(record)[2] != 0}};
      journal("coreaudio.set_property", {{"object", object},
                                         {"selector", fourcc_text(address.mSelector)},
                                         {"scope", fourcc_text(address.mScope)},
                                         {"element", address.mElement},
                                         {"value", std::move(value)},
                                         {"status", status}});
    }
    return status;
  }
  return kAudioHardwareUnknownPropertyError;
}

ObjectId default_input_device() {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  st.load_locked();
  return st.default_input;
}

ObjectId default_output_device() {
  auto& st = store();
  std::lock_guard lock(st.mutex);
  st.load_locked();
  return st.default_device;
}

bool io_running() {
  auto& s = server();
  std::lock_guard lock(s.mutex);
  return s.io_started;
}

void shut_down_audio_server() { stop_io(); }

}  // namespace platform::coreaudio
