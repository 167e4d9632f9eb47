// Helpers of the computer links' network tests: a network namespace of the test's own (so the
// fixed ports 4177 and 4180 are free and nothing leaves), a coroutine run to its end, and
// waiting for a listener.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fixtures/common.h"

namespace computer_control::testing {

// Moves the calling thread (and whatever it starts later) into a new network namespace with
// loopback up. Empty when it worked, else why not (the test skips).
inline std::string enter_own_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot create a network namespace: ") + std::strerror(errno);
  auto up = fixtures::run_command("ip link set lo up 2>&1");
  if (up.status != 0) return "cannot bring loopback up: " + up.output;
  return {};
}

#define ENTER_OWN_NETWORK_NAMESPACE()                                                 \
  do {                                                                                \
    if (auto why = ::computer_control::testing::enter_own_network_namespace(); !why.empty()) \
      GTEST_SKIP() << why;                                                            \
  } while (0)

// Runs the awaitable on an io_context of its own until it ends; its value.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Whether something accepts TCP connections on host:port, tried until `limit` passes.
inline bool wait_for_listener(const std::string& host, int port,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return fixtures::eventually(
      [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
      },
      limit);
}

// A shell command run in the background in a process group of its own; the group is killed
// and waited for when the object goes.
class Background {
 public:
  explicit Background(const std::string& command) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace computer_control::testing
