#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/journal.h"
#include "platform/sim.h"

extern char** environ;

namespace platform::process {
namespace {

// How many times each scripted program has run since the simulated state was last reset, for
// outcome lists used in turn.
std::size_t next_turn(const std::string& program) {
  static std::mutex* mutex = new std::mutex;
  static auto* turns = new std::map<std::string, std::size_t>;
  static unsigned generation = 0;
  unsigned now = sim_generation();
  std::lock_guard lock(*mutex);
  if (now != generation) {
    turns->clear();
    generation = now;
  }
  return (*turns)[program]++;
}

std::string text_or_empty(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs a real stand-in executable with the same arguments.
support::Result<Outcome> run_stand_in(const std::string& executable, std::span<const std::string> args,
                                      const Options& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return support::fail(std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return support::fail(std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_text;
  argv_text.push_back(executable);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return support::fail(std::strerror(rc));
  }
  Outcome outcome;
  auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&outcome.stdout_text, &outcome.stderr_text};
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(fds[i]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace

support::Status start(std::string_view program, std::span<const std::string> args) {
  journal("process.start",
          {{"program", std::string(program)}, {"args", std::vector<std::string>(args.begin(), args.end())}});
  if (auto f = sim_failure("process.start")) return support::fail(*f);
  return {};
}

support::Result<Outcome> run(std::string_view program, std::span<const std::string> args, const Options& options) {
  std::string name(program);
  journal("process.run", {{"program", name}, {"args", std::vector<std::string>(args.begin(), args.end())}});
  if (auto f = sim_failure("process.run")) return support::fail(*f);
  nlohmann::json scripted = nlohmann::json::object();
  auto programs = sim_get("programs");
  if (programs.is_object()) {
    if (auto it = programs.find(name); it != programs.end()) {
      scripted = *it;
      if (scripted.is_array()) {
        std::size_t turn = next_turn(name);
        scripted = scripted.empty() ? nlohmann::json::object() : scripted[std::min(turn, scripted.size() - 1)];
      }
    }
  }
  if (!scripted.is_object()) scripted = nlohmann::json::object();
  if (auto it = scripted.find("run"); it != scripted.end() && it->is_string())
    return run_stand_in(it->get<std::string>(), args, options);
  Outcome outcome;
  if (auto it = scripted.find("signal"); it != scripted.end() && it->is_number_integer()) {
    outcome.signal = it->get<int>();
  } else {
    auto it2 = scripted.find("exit");
    outcome.exit_code = it2 != scripted.end() && it2->is_number_integer() ? it2->get<int>() : 0;
  }
  outcome.stdout_text = text_or_empty(scripted, "stdout");
  outcome.stderr_text = text_or_empty(scripted, "stderr");
  return outcome;
}

std::string status_text(const Outcome& outcome) {
  if (outcome.exit_code) return "exit status: " + std::to_string(*outcome.exit_code);
  if (outcome.signal) return "signal: " + std::to_string(*outcome.signal);
  return "timed out";
}

}  // namespace platform::process
