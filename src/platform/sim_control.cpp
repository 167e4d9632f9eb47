#include "platform/sim_control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/cg.h"
#include "platform/cg_sim.h"
#include "platform/sim.h"
#include "support/json.h"
#include "support/log.h"
#include "support/thread.h"

namespace platform {
namespace {

constexpr std::string_view kTag = "[orbalune-sim] ";
// A request line longer than this is refused and its connection closed.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxClients = 16;

using Json = nlohmann::json;

using Answer = nlohmann::ordered_json;

Answer error_answer(std::string text) { return Answer{{"ok", false}, {"error", std::move(text)}}; }

// An integer value of a request: a JSON integer, or a number with no fractional part.
std::optional<std::int64_t> integer_of(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

cg::MouseButton button_of(std::uint32_t type) {
  switch (type) {
    case 3: case 4: case 7: return cg::MouseButton::Right;
    case 25: case 26: case 27: return cg::MouseButton::Center;
    default: return cg::MouseButton::Left;
  }
}

support::Result<cg::Event> event_from(const Json& spec) {
  if (!spec.is_object()) return support::fail("\"event\" must be an object");
  cg::Event e;
  auto type = spec.find("type");
  if (type == spec.end()) return support::fail("the event needs a \"type\"");
  for (const auto& [key, value] : spec.items()) {
    const auto bad = [&key](const char* what) { return support::fail("\"" + key + "\" must be " + what); };
    if (key == "x" || key == "y" || key == "scrollX" || key == "scrollY") {
      if (!value.is_number() || !std::isfinite(value.get<double>())) return bad("a finite number");
      const double d = value.get<double>();
      if (key == "x") e.location.x = d;
      else if (key == "y") e.location.y = d;
      else if (key == "scrollX") cg::set_double_field(e, cg::DoubleField::ScrollWheelEventPointDeltaAxis2, d);
      else cg::set_double_field(e, cg::DoubleField::ScrollWheelEventPointDeltaAxis1, d);
      continue;
    }
    if (key == "flags") {
      if (!value.is_number_unsigned()) return bad("a non-negative integer");
      e.flags = value.get<std::uint64_t>();
      continue;
    }
    auto n = integer_of(value);
    if (!n) return bad("an integer");
    if (key == "type") {
      if (*n < 0 || *n > UINT32_MAX) return bad("an event type number");
      e.type = static_cast<cg::EventType>(static_cast<std::uint32_t>(*n));
    } else if (key == "keycode") {
      if (*n < 0 || *n > UINT16_MAX) return bad("a key code from 0 to 65535");
      e.keycode = static_cast<std::uint16_t>(*n);
    } else if (key == "dx") {
      cg::set_integer_field(e, cg::EventField::MouseEventDeltaX, *n);
    } else if (key == "dy") {
      cg::set_integer_field(e, cg::EventField::MouseEventDeltaY, *n);
    } else if (key == "clickState") {
      cg::set_integer_field(e, cg::EventField::MouseEventClickState, *n);
    } else if (key == "subtype") {
      e.subtype = *n;
    } else if (key == "data1") {
      e.data1 = *n;
    } else if (key == "field110") {
      cg::set_integer_field(e, cg::EventField::GestureHidType, *n);
    } else if (key == "field132") {
      cg::set_integer_field(e, cg::EventField::GesturePhase, *n);
    } else {
      return support::fail("unknown event key \"" + key + "\"");
    }
  }
  e.button = button_of(static_cast<std::uint32_t>(e.type));
  const auto here = cg::simulated_cursor();
  if (!spec.contains("x")) e.location.x = here.x;
  if (!spec.contains("y")) e.location.y = here.y;
  e.timestamp = cg::detail::now_timestamp();
  return e;
}

Answer ok_answer() { return Answer{{"ok", true}}; }

}  // namespace

Answer sim_control_answer(std::string_view line) {
  auto parsed = support::parse_json_strict(line);
  if (!parsed) return error_answer("not a JSON request: " + parsed.error());
  const Json& request = *parsed;
  if (!request.is_object()) return error_answer("a request is a JSON object");
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return error_answer("a request needs \"op\"");
  const auto& name = op->get_ref<const std::string&>();
  if (name == "inject") {
    auto it = request.find("event");
    if (it == request.end()) return error_answer("\"inject\" needs \"event\"");
    auto event = event_from(*it);
    if (!event) return error_answer(event.error());
    const bool kept = cg::inject(*event);
    return Answer{{"ok", true}, {"kept", kept}};
  }
  if (name == "set") {
    auto key = request.find("key");
    if (key == request.end() || !key->is_string() || key->get_ref<const std::string&>().empty())
      return error_answer("\"set\" needs a \"key\" text");
    if (!request.contains("value")) return error_answer("\"set\" needs a \"value\"");
    sim_set(key->get<std::string>(), request.at("value"));
    return ok_answer();
  }
  if (name == "fail") {
    auto api = request.find("api");
    auto sentence = request.find("sentence");
    if (api == request.end() || !api->is_string() || api->get_ref<const std::string&>().empty())
      return error_answer("\"fail\" needs an \"api\" text");
    if (sentence == request.end() || !sentence->is_string())
      return error_answer("\"fail\" needs a \"sentence\" text");
    unsigned times = 0;
    if (auto t = request.find("times"); t != request.end() && !t->is_null()) {
      if (!t->is_number_unsigned() || t->get<std::uint64_t>() > UINT32_MAX)
        return error_answer("\"times\" must be a non-negative integer");
      times = static_cast<unsigned>(t->get<std::uint64_t>());
    }
    sim_fail(api->get<std::string>(), sentence->get<std::string>(), times);
    return ok_answer();
  }
  if (name == "clear") {
    sim_clear_failures();
    return ok_answer();
  }
  return error_answer("unknown op \"" + support::escape(name) + "\"");
}

struct SimControlServer::State {
  std::string path;
  int listener = -1;
  int wake = -1;
  std::thread thread;

  struct Client {
    int fd = -1;
    std::string buffer;
  };

  ~State() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      thread.join();
    }
    if (listener >= 0) {
      ::close(listener);
      ::unlink(path.c_str());
    }
    if (wake >= 0) ::close(wake);
  }

  static bool send_line(int fd, const Answer& answer) {
    std::string line = answer.dump();
    line.push_back('\n');
    std::size_t at = 0;
    while (at < line.size()) {
      const ssize_t n = ::send(fd, line.data() + at, line.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Answers the complete lines of a client; false when the connection is to be closed.
  static bool serve(Client& c) {
    for (;;) {
      const auto end = c.buffer.find('\n');
      if (end == std::string::npos) break;
      std::string line = c.buffer.substr(0, end);
      c.buffer.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!send_line(c.fd, sim_control_answer(line))) return false;
    }
    if (c.buffer.size() > kMaxLine) {
      send_line(c.fd, error_answer("request line too long"));
      return false;
    }
    return true;
  }

  void run() {
    support::set_current_thread_name("orbalune-sim-control");
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        support::log_line(kTag, std::string("control socket stopped: ") + std::strerror(errno));
        break;
      }
      if (fds[0].revents) break;
      std::vector<bool> closing(clients.size(), false);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!fds[i + 2].revents) continue;
        char chunk[4096];
        const ssize_t n = ::recv(clients[i].fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          closing[i] = true;
          continue;
        }
        clients[i].buffer.append(chunk, static_cast<std::size_t>(n));
        if (!serve(clients[i])) closing[i] = true;
      }
      for (std::size_t i = clients.size(); i-- > 0;)
        if (closing[i]) {
          ::close(clients[i].fd);
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          if (clients.size() >= kMaxClients) {
            ::close(fd);
          } else {
            timeval limit{1, 0};  // a client that stops reading cannot hold the server
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            clients.push_back(Client{fd, {}});
          }
        }
      }
    }
    for (auto& c : clients) ::close(c.fd);
  }
};

SimControlServer::SimControlServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
SimControlServer::~SimControlServer() = default;

support::Result<std::unique_ptr<SimControlServer>> SimControlServer::start(std::string path) {
  const auto failed = [&path](const char* what) {
    return support::fail(std::string("the simulated Mac's control socket ") + support::escape(path) + " " + what +
                         ": " + std::strerror(errno));
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return failed("cannot be made");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  auto state = std::make_unique<State>();
  state->path = path;
  struct stat existing{};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      errno = EEXIST;
      return failed("cannot be made");
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("cannot be made");
  // The socket file takes the socket's own mode when it is bound: no moment at which others
  // may connect.
  ::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return failed("cannot be bound");
  }
  state->listener = fd;
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) return failed("cannot be served");
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) return failed("cannot be served");
  State* raw = state.get();
  try {
    state->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error&) {
    errno = EAGAIN;
    return failed("has no thread");
  }
  return std::unique_ptr<SimControlServer>(new SimControlServer(std::move(state)));
}

support::Result<std::unique_ptr<SimControlServer>> start_sim_control_from_env() {
  const char* path = std::getenv("ORBALUNE_SIM_CONTROL");
  if (!path || !*path) return std::unique_ptr<SimControlServer>();
  return SimControlServer::start(path);
}

}  // namespace platform
