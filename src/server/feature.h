// The feature seam: how a subsystem plugs into the companion server without the server knowing
// it. A feature is one object, built by the composition root (src/desktop_app/features.cpp) and
// listed there in the start order of the server routine. Through it a subsystem
//   - offers services to other features and to the desktop shell (provide), and finds theirs
//     by type in the program's one registry,
//   - starts its workers when the state bundle is built, and stops and joins them when what it
//     hands back is dropped at the end of the program (attach),
//   - answers client messages by type (register_rows), also while its worker is not running,
//   - serves HTTP routes on the plain and TLS listeners (add_routes),
//   - starts its run tasks and threads at its place in the start order and stops them when
//     the run ends, through what it hands back (start),
//   - sends a device its first texts when one of its sessions opens (on_session_open),
//   - holds back a push from a device (holds_back_push),
//   - lets go of what a device holds when that device goes away (on_token_released).
// Every hook has a default that does nothing, so a feature overrides only what it has.
//
// This header carries no Asio: what a run hands to routes and tasks is in server/run_context.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/services.h"
#include "server/state.h"
#include "support/result.h"

namespace server {

struct RunContext;  // server/run_context.h
class RunTasks;     // server/run_context.h
class RowTable;     // server/run_context.h
struct MessageRow;  // server/run_context.h
class Router;       // server_net/router.h

// Why a device lets go of what it holds.
enum class ReleaseReason {
  session_end,        // one of its WebSocket sessions ended
  input_session_end,  // its last cable connection ended
  revoked,            // it revoked itself (a linked computer)
  unpaired,           // the desktop user unpaired it
};
std::string_view release_reason_name(ReleaseReason reason);

enum class Listener { plain, tls };

// Whatever a feature keeps alive while it runs; its destructor is the feature's stop: it stops
// and joins every thread and worker the feature started.
using RunHold = std::shared_ptr<void>;

// What the delivery filter reads of a push before it goes to one device.
struct PushEnvelope {
  bool json = false;                        // the text is JSON
  std::optional<std::string> type;          // "type" when it is a string
  bool desktop_only = false;                // "desktopOnly" is the literal true
  std::optional<std::string> target_token;  // "targetToken" when it is a string
  bool state_object = false;                // "state" is an object
  std::vector<std::string> state_keys;      // its keys
};

class Feature {
 public:
  virtual ~Feature() = default;

  // Short lower-case name, for logs and tests.
  virtual std::string_view name() const = 0;

  // Before any feature attaches: the services this feature offers to others.
  virtual void provide(ServiceRegistry& services) {}

  // When the state bundle is built, in list order: start workers. The services of every
  // feature are offered by now (state.features->services()). What it hands back is kept until
  // the program ends and then dropped in reverse list order; it stops and joins what attach
  // started. A failure (a worker that cannot start, ...) stops the program from starting: the
  // holds of the features attached before it are dropped, in reverse order, and the text says
  // why.
  virtual support::Result<RunHold> attach(CompanionState& state) { return RunHold{}; }

  // Client-message rows: the wire "type" of each message this feature answers. Called once,
  // before attach; a row answers also when the feature's worker is not running.
  virtual void register_rows(RowTable& rows) {}

  // Routes this feature serves on one listener.
  virtual void add_routes(Router& router, Listener listener, const RunContext& ctx) {}

  // At the feature's place in the start order of a run. What it returns is kept until the run
  // ends and dropped in reverse start order; an error ends the run with its text.
  virtual support::Result<RunHold> start(const RunContext& ctx, RunTasks& tasks) { return RunHold{}; }

  // A session of the device holding `token` has sent its snapshot: texts to send it next, in
  // list order of the features (the latest clipboard entry, ...). Called from the session's
  // task; must not block.
  virtual void on_session_open(const CompanionState& state, std::string_view token,
                               std::vector<std::string>& first_texts) {}

  // True to keep `push` from the device holding `token` (a paired device, the push addressed to
  // it or to every device). Called for every push and device; must be quick and must not take
  // the state lock.
  virtual bool holds_back_push(const CompanionState& state, std::string_view token, const PushEnvelope& push) const {
    return false;
  }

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

// The features of one program in start order, with the message rows they registered and the
// services they offered. Built once, before the bundle's workers start; shared by every copy
// of the bundle.
class Features {
 public:
  explicit Features(FeatureList list);
  ~Features();
  Features(const Features&) = delete;
  Features& operator=(const Features&) = delete;

  const FeatureList& list() const { return list_; }
  // The row registered for a wire type, or null.
  const MessageRow* row(std::string_view type) const;
  // The registry of the services the features offered.
  const ServiceRegistry& services() const { return services_; }
  // Empties the registry: the end of the program, once every feature has stopped.
  void forget_services() const { services_.clear(); }

  // Every feature's on_token_released, in list order.
  void release(const CompanionState& state, std::string_view token, ReleaseReason reason) const;

  // The texts every feature sends a device whose session has just opened, in list order.
  std::vector<std::string> session_open(const CompanionState& state, std::string_view token) const;

  // True when some feature holds `push` back from the device holding `token`.
  bool holds_back_push(const CompanionState& state, std::string_view token, const PushEnvelope& push) const;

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
  std::unique_ptr<RowTable> rows_;
  mutable ServiceRegistry services_;
};

// What the features of one program started: the holds their attach handed back. Dropping it
// (or stop()) drops them in reverse list order, joining every worker, and then empties the
// service registry. Move-only; a moved-from one holds nothing.
class AttachedFeatures {
 public:
  AttachedFeatures() = default;
  AttachedFeatures(std::shared_ptr<const Features> features, std::vector<RunHold> holds);
  AttachedFeatures(AttachedFeatures&& other) noexcept;
  AttachedFeatures& operator=(AttachedFeatures&& other) noexcept;
  AttachedFeatures(const AttachedFeatures&) = delete;
  AttachedFeatures& operator=(const AttachedFeatures&) = delete;
  ~AttachedFeatures();

  // Stops every feature now (idempotent).
  void stop();

 private:
  std::shared_ptr<const Features> features_;
  std::vector<RunHold> holds_;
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

// Builds the program's features on `state`: registers their rows, lets each offer its
// services, then lets each attach in list order (starting its workers). The first failure
// stops every feature attached before it, in reverse order, and returns that feature's text.
support::Result<AttachedFeatures> attach_features(CompanionState& state, FeatureList features);

// The features' release, once, for a device that goes away now.
void release_token(const CompanionState& state, std::string_view token, ReleaseReason reason);

}  // namespace server
