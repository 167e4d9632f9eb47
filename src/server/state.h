// The shared state bundle of the companion server and its desktop-side facade.
//
// CompanionState is a copyable bundle of shared handles given to every handler, session, task
// and worker: copying it copies handles, never data, so every copy sees the same model, channels,
// maps and services. Each lock-protected item has its own lock; the bundle itself has none.
// Services of modules that may be absent are shared_ptr handles that may be null: callers check.
//
// The model sits behind the state lock. Take it briefly: lock, change, copy, unlock, broadcast
// (or broadcast under it where a patch must not overtake a newer one: sends never resume a
// waiter inline). Never hold it across a co_await, take it twice, or call services under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/model.h"
#include "support/broadcast.h"
#include "support/result.h"
#include "transport_security/identity.h"

// The handles of other modules are opaque here; their owners' headers declare them.
namespace transport_security {
class FastLaneRegistry;  // transport_security/fast_lane.h
}
namespace computer_control {
class ComputerConnections;  // computer_control/computer_connections.h
}

namespace server {

using TextChannel = support::Broadcast<std::string>;
using BinaryChannel = support::Broadcast<std::vector<std::uint8_t>>;

inline constexpr std::size_t kTextChannelCapacity = 128;
inline constexpr std::size_t kRevokedTokenChannelCapacity = 32;
inline constexpr std::size_t kBinaryChannelCapacity = 64;


// True while the calling thread holds the state lock. Meant for assertions: code that must not
// run under the state lock (broadcasts, services of other modules, awaits) can check it. In
// builds with ORBALUNE_DEBUG_LOCKS a second take of the state lock on one thread, which would
// deadlock, stops the process with a message instead.
bool state_lock_held();

// A value behind its own mutex.
template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Locked;
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

class SharedModel;

// The held state lock with access to the model. Released by unlock() or at the end of scope;
// it cannot be copied or moved, so it stays on the thread that took it.
class ModelGuard {
 public:
  ModelGuard(const ModelGuard&) = delete;
  ModelGuard& operator=(const ModelGuard&) = delete;
  ~ModelGuard();

  Model& operator*() const { return *model_; }
  Model* operator->() const { return model_; }

  // Releases the lock early; the guard must not be used afterwards.
  void unlock();

 private:
  friend class SharedModel;
  ModelGuard(std::mutex& mutex, Model& model);
  std::unique_lock<std::mutex> lock_;
  Model* model_;
};

// The Model behind the state lock.
class SharedModel {
 public:
  explicit SharedModel(std::string desktop_token);
  SharedModel(const SharedModel&) = delete;
  SharedModel& operator=(const SharedModel&) = delete;

  ModelGuard lock() { return ModelGuard(mutex_, model_); }

 private:
  std::mutex mutex_;
  Model model_;
};

using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;

class Features;          // server/feature.h
class AttachedFeatures;  // server/feature.h
class Feature;
using FeatureList = std::vector<std::shared_ptr<Feature>>;

class PushEnvelopeCache;

struct CompanionState {
  std::shared_ptr<SharedModel> model;
  // Serialised JSON pushes to every session (capacity 128); created without a subscriber.
  TextChannel::Sender broadcast_tx;
  // What the delivery filter read of its latest pushes (server/push_envelopes.h); null in a
  // default-constructed state, where each push is read for each session.
  std::shared_ptr<PushEnvelopeCache> push_envelopes;
  // Per-device binary channels (capacity 64), created on demand.
  std::shared_ptr<Locked<std::map<std::string, BinaryChannel::Sender, std::less<>>>> binary_routes;
  // Tokens of unpaired devices (capacity 32); every session of a sent token ends.
  TextChannel::Sender revoked_tokens;
  transport_security::TransportIdentity transport_identity;
  // The fast-lane sessions issued to devices: a registry holding no session yet in every state
  // that PairingAdmin::create or make_bare_state builds; null only in a default-constructed
  // state, where the fast lane does not run and nothing is issued.
  std::shared_ptr<transport_security::FastLaneRegistry> fast_lanes;
  // Empty until the computer links are attached.
  std::shared_ptr<Locked<std::shared_ptr<computer_control::ComputerConnections>>> computer_connections;
  // The features of the program, with their message rows and device release; null in a bare
  // bundle (then no row is registered and a release does nothing).
  std::shared_ptr<const Features> features;

  // Takes the state lock.
  ModelGuard lock_model() const { return model->lock(); }

  // A receiver of the token's binary channel (created on demand); it sees only packets sent
  // after this call.
  BinaryChannel::Receiver binary_messages(std::string_view token) const;
  // Queues one packet on the token's binary channel without waiting; dropped silently when the
  // token has no channel or nobody reads it. The packet is shared by every receiver, not copied.
  void broadcast_binary_to(std::string_view token, std::vector<std::uint8_t> packet) const;
};

// A bundle with a fresh model (built with `desktop_token`), both text channels, and empty maps,
// sets and slots; no services and no transport identity. PairingAdmin::create builds on the
// same parts; tests use it for a state without workers.
CompanionState make_bare_state(std::string desktop_token);

// Serialises `value` as compact JSON and sends it on the text broadcast channel. A value sent
// while no session listens is dropped; nothing is reported.
void broadcast(const CompanionState& state, const nlohmann::json& value);
// The same for a value that keeps its keys in the order they were put in (a push carrying a
// record written in its declared order; see support::with_record).
void broadcast_ordered(const CompanionState& state, const nlohmann::ordered_json& value);

// The desktop-side facade over the bundle: the bundle plus the desktop token. One is built per
// process start; copies share the bundle.
class PairingAdmin {
 public:
  // Builds the bundle: the text and revoked-token channels, a fresh desktop token, the
  // transport identity from the configuration directory, the model, the empty maps and slots,
  // then registers the features' message rows and services and lets every feature attach in
  // list order (features start their workers there). Fails when the transport identity cannot
  // be loaded or created (also when there is no configuration directory): "failed to
  // initialize the Orbalune transport identity: " and the reason; or when a feature cannot
  // attach: the feature's text. The caller prints the error before it stops.
  static support::Result<PairingAdmin> create(FeatureList features = {});

  CompanionState state;

  // A copy of the desktop token: 64 lower-case hexadecimal characters, fresh at every start,
  // never stored.
  std::string desktop_token() const { return desktop_token_; }

  // Ends the program's features now: each stops and joins what it started, in reverse list
  // order, and their services are forgotten. Idempotent; copies share it. The last copy to go
  // does the same.
  void stop_features() const;

 private:
  PairingAdmin(CompanionState s, std::string token, std::shared_ptr<AttachedFeatures> attached)
      : state(std::move(s)), desktop_token_(std::move(token)), attached_(std::move(attached)) {}
  std::string desktop_token_;
  std::shared_ptr<AttachedFeatures> attached_;
};

}  // namespace server
