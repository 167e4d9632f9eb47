// A child process with its standard output and error captured, for tests that run the real
// program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_child {

class ChildProcess {
 public:
  // Starts `argv[0]` with exactly `env` as its environment.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env);
  ~ChildProcess();  // kills and reaps a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until `done(stdout)` holds or the time is up; true when it held.
  bool wait_for_stdout(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool wait_for_stderr(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);
  // The exit status once the child has ended (reading the rest of its output), or nullopt
  // when it did not end in time. A child ended by a signal gives 128 + the signal.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads whatever is available within `timeout`; false when both pipes are at their end.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// An environment with only what the program needs (PATH), plus `extra`.
std::map<std::string, std::string> minimal_env(std::map<std::string, std::string> extra);

// One HTTP/1.1 request on a new connection from `source_ip` to 127.0.0.1:`port`.
struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;
};
HttpResult http_request(const std::string& source_ip, std::uint16_t port, const std::string& method,
                        const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body = "");

// A port P such that TCP and UDP ports P..P+4 on 127.0.0.1 are free right now.
std::uint16_t free_port_block();

}  // namespace testing_child
