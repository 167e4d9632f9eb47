#include "platform/coreaudio.h"

#include <map>
#include <mutex>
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
  std::map<ObjectId, std::vector<Property>> devices;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Registration> listeners;

  void load_locked() {
    const unsigned now = sim_generation();
    if (now == generation) return;
    generation = now;
    devices.clear();
    default_device = 0;
    auto audio = sim_get("audio");
    if (!audio.is_object()) return;
    if (auto d = audio.find("defaultOutputDevice"); d != audio.end()) default_device = id_of(*d);
    auto list = audio.find("devices");
    if (list == audio.end() || !list->is_array()) return;
    for (const auto& dev : *list) {
      if (!dev.is_object() || !dev.contains("id") || id_of(dev["id"]) == 0) continue;
      auto& props = devices[id_of(dev["id"])];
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

}  // namespace platform::coreaudio
