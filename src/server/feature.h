// The feature seam: how a subsystem plugs into the companion server without the server knowing
// it. A feature is one object, built by the composition root (src/desktop_app/features.cpp) and
// listed there in the start order of the server routine. Through it a subsystem
//   - starts its workers when the state bundle is built and fills the handles the bundle
//     gives it (attach),
//   - answers client messages by type (register_rows),
//   - serves HTTP routes on the plain and TLS listeners (add_routes),
//   - starts its run tasks and threads at its place in the start order and stops them when
//     the run ends, through what it hands back (start),
//   - lets go of what a device holds when that device goes away (on_token_released).
// Every hook has a default that does nothing, so a feature overrides only what it has.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/ports.h"
#include "server/state.h"
#include "support/result.h"

namespace support {
class BlockingPool;  // support/blocking_pool.h
}

namespace server {

class Router;  // server_net/router.h

// What one run of the server hands to routes, sessions, lanes and the cable transport: the
// state bundle, the ports, the run's executor and the one blocking pool. Copies share all of it.
struct RunContext {
  CompanionState state;
  PortPlan ports;
  boost::asio::any_io_executor executor;
  std::shared_ptr<support::BlockingPool> blocking;
};

// Why a device lets go of what it holds.
enum class ReleaseReason {
  session_end,        // one of its WebSocket sessions ended
  input_session_end,  // its last cable connection ended
  revoked,            // it revoked itself (a linked computer)
  unpaired,           // the desktop user unpaired it
};
std::string_view release_reason_name(ReleaseReason reason);

// A row of the message table. Every argument stays valid until the returned awaitable
// completes (the dispatcher awaits it at once). `via_cable` is true for cable sessions.
using MessageRow = std::function<boost::asio::awaitable<void>(const RunContext& ctx, std::string_view token,
                                                              const nlohmann::json& message, bool via_cable)>;

enum class Listener { plain, tls };

// Spawns a task of the run: it runs on the run's executor and is cancelled when the run ends.
class RunTasks {
 public:
  virtual ~RunTasks() = default;
  virtual void spawn(boost::asio::awaitable<void> task, std::string what) = 0;
};

// Whatever a feature keeps alive while a run lasts; its destructor is the feature's stop.
using RunHold = std::shared_ptr<void>;

class Feature {
 public:
  virtual ~Feature() = default;

  // Short lower-case name, for logs and tests.
  virtual std::string_view name() const = 0;

  // When the state bundle is built: start workers and fill the bundle's handles. A failure
  // stops the program from starting; the text says why.
  virtual support::Status attach(CompanionState& state) { return {}; }

  // Client-message rows: the wire "type" of each message this feature answers.
  virtual void register_rows(std::map<std::string, MessageRow, std::less<>>& rows) {}

  // Routes this feature serves on one listener.
  virtual void add_routes(Router& router, Listener listener, const RunContext& ctx) {}

  // At the feature's place in the start order of a run. What it returns is kept until the run
  // ends and dropped in reverse start order; an error ends the run with its text.
  virtual support::Result<RunHold> start(const RunContext& ctx, RunTasks& tasks) { return RunHold{}; }

  // The device holding `token` goes away for `reason`; called once per event, never under
  // the state lock, from any thread.
  virtual void on_token_released(const CompanionState& state, std::string_view token, ReleaseReason reason) {}

  // A media packet a paired device sent (camera video, microphone audio) over a WebSocket or
  // a cable: its kind, sequence number and payload. True when this feature took it. Called
  // from the session's task; must not block.
  virtual bool on_media_packet(const RunContext& ctx, std::string_view token, std::uint8_t kind,
                               std::uint32_t sequence, std::span<const std::uint8_t> payload, bool via_cable) {
    return false;
  }

  // Linked-computer pointer messages: whether a text is one, and whether two texts are of
  // the same route (sessions fold such messages that have already arrived into the newest).
  virtual bool is_pointer_message(std::string_view text) const { return false; }
  virtual bool same_pointer_route(std::string_view a, std::string_view b) const { return false; }
};

using FeatureList = std::vector<std::shared_ptr<Feature>>;

// The features of one program in start order, with the message rows they registered. Built
// once, before the bundle's workers start; shared by every copy of the bundle.
class Features {
 public:
  explicit Features(FeatureList list);

  const FeatureList& list() const { return list_; }
  // The row registered for a wire type, or null.
  const MessageRow* row(std::string_view type) const;

  // Every feature's on_token_released, in list order.
  void release(const CompanionState& state, std::string_view token, ReleaseReason reason) const;

  // Offers a device's media packet to the features in list order until one takes it; false
  // when none did (the packet is dropped).
  bool media_packet(const RunContext& ctx, std::string_view token, std::uint8_t kind, std::uint32_t sequence,
                    std::span<const std::uint8_t> payload, bool via_cable) const;

  // Whether any feature takes `text` for a pointer message, and whether one of them takes
  // two texts for the same pointer route.
  bool is_pointer_message(std::string_view text) const;
  bool same_pointer_route(std::string_view a, std::string_view b) const;

 private:
  FeatureList list_;
  std::map<std::string, MessageRow, std::less<>> rows_;
};

// Releases a device's hold through the features exactly once: at release() or, at the latest,
// when the guard goes (also when a dropped runtime destroys the coroutine that owns it).
class TokenReleaseGuard {
 public:
  TokenReleaseGuard(CompanionState state, std::string token, ReleaseReason reason);
  TokenReleaseGuard(const TokenReleaseGuard&) = delete;
  TokenReleaseGuard& operator=(const TokenReleaseGuard&) = delete;
  ~TokenReleaseGuard();

  void release();

 private:
  CompanionState state_;
  std::string token_;
  ReleaseReason reason_;
  bool done_ = false;
};

// Lets each feature attach to `state` in list order (starting its workers, filling its
// handles), then registers their rows there. The first failure stops it with that feature's
// text.
support::Status attach_features(CompanionState& state, FeatureList features);

// The features' release, once, for a device that goes away now.
void release_token(const CompanionState& state, std::string_view token, ReleaseReason reason);

}  // namespace server
