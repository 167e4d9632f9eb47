// One desktop instance per configuration folder. The first launch holds an exclusive lock on
// "instance/lock" under the folder for as long as it lives and listens on the unix socket
// "instance/socket" beside it; both sit in a directory only this user may enter, and either end
// checks that the other runs as the same user. A later launch finds the lock held, connects,
// hands over its arguments and working directory as one JSON line, waits for the first
// instance's "ok" and ends.
//
// The lock decides who is first: the kernel drops it when its holder dies, so a socket left by
// a crashed instance is stale by definition and the next holder of the lock replaces it. A
// launch that finds the lock held but nobody listening (the holder is still starting, or is
// ending) keeps trying to take the lock or to connect until its patience runs out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/result.h"

namespace desktop {

// What a second launch hands to the first.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// The first instance's hold: the lock and the listening socket. Dropping it removes the socket
// and releases the lock.
class InstanceLock {
 public:
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Serves second launches on `executor` until the hold goes or stop() is called: each
  // launch's message is read (at most 64 KiB, within 5 s, from a peer of this user only),
  // handed to `on_launch` on that executor, and answered "ok".
  void serve(boost::asio::any_io_executor executor, std::function<void(SecondLaunch)> on_launch);
  // Stops serving: no launch is answered after this; the lock stays held.
  void stop();

  struct Server;

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::shared_ptr<Server> server_;
};

// Another instance runs and took this launch's hand-over.
struct HandedOver {};

using InstanceClaim = std::variant<std::unique_ptr<InstanceLock>, HandedOver>;

// Claims the single instance of `folder` (created owner-only when missing), or hands `launch`
// to the instance that holds it. An error when neither succeeded within `patience` or the
// folder cannot be used.
support::Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, const SecondLaunch& launch,
                                                     std::chrono::milliseconds patience = std::chrono::seconds(10));

// The hand-over message and its reading (exposed for the fuzz target and tests).
std::string encode_second_launch(const SecondLaunch& launch);
support::Result<SecondLaunch> decode_second_launch(std::string_view line);

}  // namespace desktop
