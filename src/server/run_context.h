// What one run of the companion server hands to routes, sessions, lanes, the cable transport
// and the features' rows and tasks: the run context, the message rows and the run's tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "server/feature.h"
#include "server/ports.h"
#include "server/state.h"

namespace support {
class BlockingPool;  // support/blocking_pool.h
}

namespace server {

// The state bundle, the ports, the run's executor and the one blocking pool. Copies share all
// of it.
struct RunContext {
  CompanionState state;
  PortPlan ports;
  boost::asio::any_io_executor executor;
  std::shared_ptr<support::BlockingPool> blocking;
};

// A row of the message table. Every argument stays valid until the returned awaitable
// completes (the dispatcher awaits it at once). `via_cable` is true for cable sessions.
struct MessageRow {
  using Fn = std::function<boost::asio::awaitable<void>(const RunContext& ctx, std::string_view token,
                                                        const nlohmann::json& message, bool via_cable)>;
  MessageRow() = default;
  template <class F>
    requires(std::constructible_from<Fn, F> && !std::same_as<std::remove_cvref_t<F>, MessageRow>)
  MessageRow(F f) : fn(std::move(f)) {}

  boost::asio::awaitable<void> operator()(const RunContext& ctx, std::string_view token, const nlohmann::json& message,
                                          bool via_cable) const {
    return fn(ctx, token, message, via_cable);
  }
  explicit operator bool() const { return static_cast<bool>(fn); }

  Fn fn;
};

// The message rows of a program, by wire type.
class RowTable : public std::map<std::string, MessageRow, std::less<>> {};

// Spawns a task of the run: it runs on the run's executor and is cancelled when the run ends.
class RunTasks {
 public:
  virtual ~RunTasks() = default;
  virtual void spawn(boost::asio::awaitable<void> task, std::string what) = 0;
};

}  // namespace server
