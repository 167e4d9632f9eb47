// Runs one task to its end on an io_context of its own, for tests of single passes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

namespace media_tests {

inline void run_to_end(boost::asio::awaitable<void> task) {
  boost::asio::io_context runtime;
  bool finished = false;
  boost::asio::co_spawn(runtime, std::move(task), [&](std::exception_ptr e) { finished = !e; });
  runtime.run();
  ASSERT_TRUE(finished);
}

}  // namespace media_tests
