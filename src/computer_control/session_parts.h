// The parts of the computer sessions that need no layout: the send queue of an outgoing session,
// the pointer route key and the folding of pointer messages, the ownership of this computer's
// input with the fallback channel, and the outgoing session task itself.
#pragma once

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "computer_control/computer_connections.h"
#include "computer_control/computer_control.h"
#include "computer_control/session_settings.h"
#include "support/broadcast.h"
#include "support/result.h"

namespace computer_control {

inline constexpr std::size_t kSessionQueueCapacity = 256;
inline constexpr std::size_t kReaderFoldLimit = 128;
inline constexpr std::chrono::seconds kHoldOff{2};

inline constexpr std::string_view kInputAccessMissing =
    "Keyboard and pointer access is missing on this Mac. Open the signed Orbalune app in Applications, or allow "
    "this build in Accessibility settings.";

// ---- The send queue of one outgoing session ------------------------------------------------

// Bounded (256 texts): offered without waiting, taken without waiting by the folding, awaited
// by the session's writer. Closed when the session goes.
class TextQueue {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  explicit TextQueue(const boost::asio::any_io_executor& ex, std::size_t capacity = kSessionQueueCapacity);

  // False when the queue is full or closed (the text is dropped).
  bool try_push(std::string text);
  // The next waiting text, if any.
  std::optional<std::string> try_pop();
  // Takes and drops everything waiting.
  void drain();
  void close();
  Channel& channel() { return channel_; }

 private:
  Channel channel_;
};

// ---- Pointer routes and folding ---------------------------------------------------------------

// The identity of a pointer message's route; absent equals absent.
struct PointerRouteKey {
  std::optional<std::string> route_target;  // "targetId" of a "computer.route"
  std::optional<std::string> computer_id;   // "computerId" of the pointer event
  std::optional<std::string> target_token;  // "targetToken" of the (outer) message
  bool operator==(const PointerRouteKey&) const = default;
};

std::optional<PointerRouteKey> pointer_route_key(std::string_view text);

// Folds the waiting pointer texts of the same route into the newest: the text to send and the
// one that ended the fold, if any.
std::pair<std::string, std::optional<std::string>> latest_pointer_before_boundary(std::string text,
                                                                                  TextQueue& queue);

// The same over a device's broadcast receiver: pushes the device would not get are dropped and
// the fold goes on; a lag simply tries again.
std::pair<std::string, std::optional<std::string>> latest_broadcast_pointer_before_boundary(
    std::string text, support::Broadcast<std::string>::Receiver& receiver,
    const std::function<bool(const support::Broadcast<std::string>::Item&)>& deliverable);

// ---- Ownership of this computer's input ------------------------------------------------------

// What the ownership rules call outside themselves, never under their lock.
struct ControlHooks {
  std::function<bool(std::string_view computer_id, const nlohmann::json& message)> send;
  std::function<std::map<std::string, bool>()> status;
};

// One owner of this computer's input at a time; a computer that lost control is held off for
// 2 s; the fallback channel (16) on which a return of the pointer is requested.
class RemoteControl {
 public:
  RemoteControl(InputServices input, std::string own_id);

  support::Status receive_remote_input(const ControlHooks& hooks, std::string_view sender,
                                       std::string_view source, const nlohmann::json& message);
  bool accept_remote_input(const ControlHooks& hooks, std::string_view sender, std::string_view source);
  void release_remote_owner(std::string_view computer_id);
  bool announce_local_activity(const ControlHooks& hooks);
  // Takes the owner out and forgets every hold-off; the owner's source, if there was one.
  std::optional<std::string> clear();
  std::optional<std::pair<std::string, std::string>> owner() const;

  void request_fallback();
  void request_fallback_for_disconnected(std::string_view computer_id);
  FallbackChannel::Receiver subscribe_fallback();

  void release_input(std::string_view source) const;
  const InputServices& input() const { return input_; }
  nlohmann::json takeover_message() const;

 private:
  InputServices input_;
  std::string own_id_;
  mutable std::mutex control_mutex_;
  std::optional<std::pair<std::string, std::string>> owner_;  // computer id, input source
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> blocked_until_;
  std::mutex fallback_mutex_;
  std::optional<FallbackChannel::Sender> fallback_;
};

// ---- The outgoing session task ------------------------------------------------------------------

// What a session task asks of the connections that own it.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // "client.hello" and "computer.layout", sent first.
  virtual std::vector<std::string> opening_texts() = 0;
  // "computer.displays.get", every 3 s.
  virtual std::string displays_request_text() = 0;
  // One text frame from the peer; false when the session is no longer in the table (the
  // connection is dropped).
  virtual bool handle_peer_text(const StoredComputerLink& link, std::string_view text) = 0;
  // The connection ended or could not be opened.
  virtual void handle_session_end(const StoredComputerLink& link, std::atomic<bool>& connected) = 0;
};

// The running task of one outgoing session, on a strand of its own. Dropping the handle does
// not stop it: abort() does.
class SessionTask {
 public:
  struct Core;
  static std::shared_ptr<SessionTask> spawn(const boost::asio::any_io_executor& ex, StoredComputerLink link,
                                            std::shared_ptr<TextQueue> queue,
                                            std::shared_ptr<std::atomic<bool>> connected,
                                            std::shared_ptr<SessionOwner> owner, SessionSettings settings);
  explicit SessionTask(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Ends the task at its next step; the disconnect path does not run.
  void abort();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace computer_control
