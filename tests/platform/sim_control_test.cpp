// The simulated Mac's control socket, driven by a real Unix-socket client.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/common.h"
#include "platform/cg.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "platform/sim_control.h"

namespace cg = platform::cg;

namespace {

class ControlClient {
 public:
  explicit ControlClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~ControlClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send_raw(std::string_view text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // One answer line, or "" when the connection ended first.
  std::string line() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string l = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return l;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  nlohmann::json ask(std::string_view request) {
    send_raw(std::string(request) + "\n");
    auto l = line();
    return l.empty() ? nlohmann::json() : nlohmann::json::parse(l);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A tap thread that drops every event with x above 1900 (the pointer pushed past the right edge)
// and keeps the rest, as a capture would while handing the pointer over.
class EdgeTap {
 public:
  EdgeTap() {
    thread_ = std::thread([this] {
      auto loop = cg::run_loop_current();
      auto tap = cg::tap_create(cg::TapLocation::Hid, ~std::uint64_t{0}, [this](cg::EventType, cg::Event& e) {
        ++seen;
        return e.location.x > 1900 ? cg::TapDecision::Drop : cg::TapDecision::Keep;
      });
      auto source = cg::run_loop_source_create(**tap);
      cg::run_loop_add_source(*loop, **source);
      ready = true;
      while (running) cg::run_loop_run(0.08);
      source->reset();
    });
    EXPECT_TRUE(fixtures::eventually([this] { return ready.load(); }));
  }
  ~EdgeTap() {
    running = false;
    thread_.join();
  }
  std::atomic<int> seen{0};

 private:
  std::atomic<bool> ready{false};
  std::atomic<bool> running{true};
  std::thread thread_;
};

std::string socket_path(const fixtures::TempDir& dir) { return (dir.path() / "sim.sock").string(); }

}  // namespace

TEST(SimControl, ServesInjectSetFailAndClearOverItsSocket) {
  fixtures::TempDir dir;
  const auto path = socket_path(dir);
  { std::ofstream stale(path); }  // not a socket: refused, never replaced
  EXPECT_FALSE(platform::SimControlServer::start(path));
  std::filesystem::remove(path);

  platform::sim_reset({{"cursor", {{"x", 100}, {"y", 100}}}});
  platform::journal_clear();
  auto server = platform::SimControlServer::start(path);
  ASSERT_TRUE(server) << server.error();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ControlClient client(path);
  ASSERT_TRUE(client.connected());
  // Bad lines get an error answer and the connection stays.
  for (const char* bad : {"not json", "[1,2]", R"({"op":"warp"})", R"({"op":"inject"})",
                          R"({"op":"inject","event":{"type":5,"dx":1.5}})", R"({"op":"inject","event":{"x":1}})",
                          R"({"op":"inject","event":{"type":5,"colour":1}})", R"({"op":"set","value":1})",
                          R"({"op":"fail","api":"cg.warp"})", R"({"op":"fail","api":"cg.warp","sentence":"x","times":-1})",
                          R"({"a":1,"a":2})"}) {
    SCOPED_TRACE(bad);
    auto answer = client.ask(bad);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["error"].is_string());
  }

  {
    EdgeTap tap;
    // Past the edge: the tap drops it, and the answer comes after it did.
    client.send_raw(R"({"op":"inject","event":{"type":5,"x":1919,"y":540,"dx":10,"dy":0}})" "\n");
    EXPECT_EQ(client.line(), R"({"ok":true,"kept":false})");
    EXPECT_EQ(tap.seen, 1);
    EXPECT_EQ(cg::simulated_cursor(), (cg::Point{100, 100}));
    // Inside: kept, and the pointer has moved by the time the answer comes.
    client.send_raw(R"({"op":"inject","event":{"type":5,"x":1500,"y":540.5,"dx":-3,"dy":2}})" "\n");
    EXPECT_EQ(client.line(), R"({"ok":true,"kept":true})");
    EXPECT_EQ(tap.seen, 2);
    EXPECT_EQ(cg::simulated_cursor(), (cg::Point{1500, 540.5}));
  }

  // Every event key lands where it belongs; the event is caught by a tap on this thread.
  {
    auto loop = cg::run_loop_current();
    std::optional<cg::Event> caught;
    auto tap = cg::tap_create(cg::TapLocation::Session, ~std::uint64_t{0}, [&](cg::EventType, cg::Event& e) {
      caught = e;
      return cg::TapDecision::Drop;
    });
    auto source = cg::run_loop_source_create(**tap);
    cg::run_loop_add_source(*loop, **source);
    // The server's thread waits for this thread's loop.
    client.send_raw(R"({"op":"inject","event":{"type":22,"keycode":53,"flags":1572864,"clickState":2,)"
                    R"("scrollX":-1.5,"scrollY":2.25,"subtype":8,"data1":1051136,"field110":23,"field132":4}})" "\n");
    EXPECT_TRUE(fixtures::eventually([&] {
      cg::run_loop_run(0.01);
      return caught.has_value();
    }));
    EXPECT_EQ(client.line(), R"({"ok":true,"kept":false})");
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->type, cg::EventType::ScrollWheel);
    EXPECT_EQ(caught->location, (cg::Point{1500, 540.5}));  // the pointer's, when not given
    EXPECT_EQ(caught->keycode, 53);
    EXPECT_EQ(caught->flags, 1572864u);
    EXPECT_EQ(cg::integer_field(*caught, cg::EventField::MouseEventClickState), 2);
    EXPECT_EQ(cg::double_field(*caught, cg::DoubleField::ScrollWheelEventPointDeltaAxis2), -1.5);
    EXPECT_EQ(cg::double_field(*caught, cg::DoubleField::ScrollWheelEventPointDeltaAxis1), 2.25);
    EXPECT_EQ(caught->subtype, 8);
    EXPECT_EQ(caught->data1, 1051136);
    EXPECT_EQ(cg::integer_field(*caught, cg::EventField::GestureHidType), 23);
    EXPECT_EQ(cg::integer_field(*caught, cg::EventField::GesturePhase), 4);
    EXPECT_GT(caught->timestamp, 0u);
  }

  EXPECT_EQ(client.ask(R"({"op":"set","key":"displays","value":[{"id":3,"x":0,"y":0,"width":800,"height":600}]})"),
            nlohmann::json::parse(R"({"ok":true})"));
  EXPECT_EQ(*cg::active_display_list(4), std::vector<cg::DisplayId>{3});
  EXPECT_EQ(client.ask(R"({"op":"fail","api":"cg.warp","sentence":"no warp","times":2})")["ok"], true);
  EXPECT_EQ(cg::warp_mouse_cursor_position({1, 1}), cg::kErrorFailure);
  EXPECT_EQ(client.ask(R"({"op":"fail","api":"cg.associate","sentence":"no"})")["ok"], true);
  EXPECT_EQ(client.ask(R"({"op":"clear"})")["ok"], true);
  EXPECT_EQ(cg::warp_mouse_cursor_position({1, 1}), 0);
  EXPECT_EQ(cg::associate_mouse_and_cursor(true), 0);

  // A second client is served beside the first; a line longer than 64 KiB ends its connection.
  ControlClient other(path);
  EXPECT_EQ(other.ask(R"({"op":"clear"})")["ok"], true);
  other.send_raw(std::string(70 * 1024, 'x'));
  EXPECT_EQ(nlohmann::json::parse(other.line())["ok"], false);
  EXPECT_EQ(other.line(), "");
  EXPECT_EQ(client.ask(R"({"op":"clear"})")["ok"], true);

  // Stopping joins the server thread and removes the socket.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(client.line(), "");
  platform::sim_reset();
}

TEST(SimControl, TheEnvironmentNamesTheSocket) {
  fixtures::TempDir dir;
  {
    fixtures::ScopedEnv unset("ORBALUNE_SIM_CONTROL", std::nullopt);
    auto none = platform::start_sim_control_from_env();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
  }
  const auto path = socket_path(dir);
  fixtures::ScopedEnv set("ORBALUNE_SIM_CONTROL", path);
  auto server = platform::start_sim_control_from_env();
  ASSERT_TRUE(server);
  ASSERT_NE(*server, nullptr);
  ControlClient client(path);
  EXPECT_EQ(client.ask(R"({"op":"clear"})"), nlohmann::json::parse(R"({"ok":true})"));
}
