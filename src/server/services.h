// Services between features: a feature that offers something to others (the keyboard client,
// the display manager, the OBS command queue, ...) provides it here under the type of its
// interface, and any other feature, or the desktop shell, finds it by that type. One registry
// belongs to one run of the program (the composition root builds it with the features); there
// is no process-wide table.
//
// A missing service is an empty handle, never a crash: the caller answers its own
// "unavailable" sentence. When the program ends, the registry is cleared after every feature
// has stopped, so a service that refers back to the state bundle cannot keep it alive.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace server {

class ServiceRegistry {
 public:
  ServiceRegistry() = default;
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // Offers `service` under the interface type T; a second offer of the same type replaces the
  // first (the later feature in the list wins, as tests that swap a service rely on).
  template <class T>
  void provide(std::shared_ptr<T> service) {
    std::lock_guard lock(mutex_);
    entries_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(service));
  }

  // The service offered under T, or an empty handle when no feature of this program offers it
  // (or the program has ended).
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Forgets every service (the end of the program, after its features have stopped).
  void clear() {
    std::map<std::type_index, std::shared_ptr<void>> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(entries_);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace server
